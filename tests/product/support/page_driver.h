// Headless Chromium driven over the DevTools protocol (page_driver.py beside this file): a fresh
// profile per run, a list of steps (navigate, evaluate, wait for a condition, click and wait for
// the page load), the recorded values and every JavaScript dialog that opened. Run it from a test
// program that runs in a network namespace of its own (scripts/netns-run.sh), so the browser sees
// only that namespace's loopback.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "base/strings.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace kwo::product::testing {

struct PageRun {
  bool ok = false;
  nlohmann::json results = nlohmann::json::array();  // one value per step
  nlohmann::json dialogs = nlohmann::json::array();  // messages of the dialogs that opened
  nlohmann::json requests = nlohmann::json::array();  // {"url", "method", "body"} of every request made
  std::string error;
};

inline std::string ChromiumBinary() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Whether this process runs in a network namespace of its own, as netns-run.sh makes: loopback is
// its only interface, so nothing the browser does leaves the namespace.
inline bool OwnNetworkNamespace() {
  std::ifstream dev("/proc/self/net/dev");
  size_t interfaces = 0;
  bool loopback = false;
  for (std::string line; std::getline(dev, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    ++interfaces;
    loopback |= TrimSpace(line.substr(0, colon)) == "lo";
  }
  return interfaces == 1 && loopback;
}

// A label that runs script wherever a page inserts it as markup instead of text.
inline const std::string kEvilLabel = "<img src=x onerror=alert(1)>";

// Step builders: a JavaScript string literal of s, an expression to evaluate, and a condition to wait
// for (within that many seconds when given, else the driver's default).
inline std::string JSText(const std::string& s) { return nlohmann::json(s).dump(); }
inline nlohmann::json Eval(const std::string& expr) { return {{"eval", expr}}; }
inline nlohmann::json Wait(const std::string& expr, double within = 0) {
  nlohmann::json s = {{"wait", expr}};
  if (within > 0) s["within"] = within;
  return s;
}

// Runs the steps (see page_driver.py) in one browser; the browser is gone when this returns.
inline PageRun RunPage(const nlohmann::json& steps) {
  kwo::testing::TempDir dir;
  const std::string file = dir / "steps.json";
  std::ofstream(file) << steps.dump();
  kwo::testing::ChildProcess p("/usr/bin/python3",
                               {::kwo::testing::SourceDir() + "/tests/product/support/page_driver.py", ChromiumBinary(), file});
  const std::string out = p.ReadAll();
  p.Wait();
  PageRun r;
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) {
    r.error = "driver output: " + out;
    return r;
  }
  r.ok = j.value("ok", false);
  r.results = j.value("results", nlohmann::json::array());
  r.dialogs = j.value("dialogs", nlohmann::json::array());
  r.requests = j.value("requests", nlohmann::json::array());
  r.error = j.value("error", "");
  return r;
}

}  // namespace kwo::product::testing
