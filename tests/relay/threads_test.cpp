#include "relay/threads.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.h"

namespace kwo::relay {
namespace {

// An exception out of a thread's work ends that thread alone, with one line saying what failed;
// the process goes on and the thread joins as any other.
TEST(SmallThread, AnExceptionEndsItsThreadAloneWithALine) {
  struct Case {
    std::function<void()> fn;
    const char* logged;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "relay thread failed err=std::bad_alloc"},
      {[] { throw std::runtime_error("boom"); }, "relay thread failed err=boom"},
      {[] { throw 7; }, "relay thread failed err=unknown exception"},
  };
  for (auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> lines;
    console::SetSinkForTest([&](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    });
    auto t = SmallThread::Start(kSmallStack, c.fn);
    ASSERT_TRUE(t);
    (*t)->Join();
    console::SetSinkForTest(nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(c.logged) + "\n"});
  }
}

}  // namespace
}  // namespace kwo::relay
