// The wallet workflow lease on a real database file: acquisition and expiry at the boundary,
// contention between threads and between processes (one of them killed while holding it), the
// heartbeat, the job rows, and nested workflows running under the lease their caller holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "product/store/lease_holder.h"
#include "product/store/store.h"
#include "product/support/schema_list.h"
#include "product/support/store_fixture.h"

namespace kwo::product::store {
namespace {

using namespace std::chrono_literals;
using product::testing::QueryInt;
using product::testing::QueryText;

// Runs callbacks through WithWalletWorkflowLock and then reads the two tables behind it. Each
// accepted call adds a wallet_jobs row that starts as running, takes or borrows the wallet's
// single wallet_locks row, runs the callback, and stores how it ended; a lease taken by the call
// is released afterwards. A refused call never runs its callback and adds no job. To create
// conflicts the tests plant lease rows by hand, hold the lease in another thread, or fork a child
// that reports its lock id through a pipe. Tests that wait use the system clock, the others a
// clock set by hand.
WorkflowOutcome done() { return {}; }

// An outcome that carries an error is what marks the job as failed; the callback itself returns
// normally.
WorkflowOutcome failWith(const char* text) {
  WorkflowOutcome out;
  out.error = Error(std::string(text));
  return out;
}

class WorkflowLock : public product::testing::StoreFixture {
 protected:
  void reopen(StoreOptions opts) { OpenStore(opts); }

  // For tests that wait while another holder is active: expiry and polling need a clock that moves
  // by itself, which the fixture's clock doesn't. The wait is how long a call keeps trying, the
  // poll how long it pauses between tries.
  static StoreOptions realTime(std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
    StoreOptions o;
    o.clock = &SystemClock::Instance();
    o.leaseWait = wait;
    o.leasePoll = poll;
    return o;
  }

  // Plants a lease as if another holder had written it, replacing the row the wallet already has.
  // The default owner carries no host details, so such a lease can only be judged by its expiry.
  // Both timestamps are 1, a value no heartbeat would write, which lets a test see whether the row
  // was touched later.
  void writeLease(const std::string& wallet, const std::string& lockID, int64_t expiresAt,
                  const std::string& owner = "pid:1:wjob_x") {
    Store::ConnRef c = store().conn();
    // The parameters are bound by number, so ?4 standing before ?3 in the text is intended: owner
    // comes before expires_at in the column list.
    auto st = c->Prepare(
        "INSERT OR REPLACE INTO wallet_locks (wallet_id, lock_id, owner, expires_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?4, ?3, 1, 1)");
    ASSERT_TRUE(st);
    st->Bind(1, wallet);
    st->Bind(2, lockID);
    st->Bind(3, expiresAt);
    st->Bind(4, owner);
    ASSERT_TRUE(st->Run());
  }

  int64_t count(sqlite::Sql sql) {
    auto n = QueryInt(path(), sql);
    EXPECT_TRUE(n) << n.error().message();
    // No COUNT can equal -1, so a failed query can't pass as an expected count.
    return n ? *n : -1;
  }
  std::string text(sqlite::Sql sql) {
    auto t = QueryText(path(), sql);
    // A failed query gives a marker text and no test failure of its own; the caller's comparison
    // then shows it.
    return t ? *t : "<none>";
  }
};

// A name of spaces only counts as no wallet. The callback still runs, with an empty lease, and its
// answer comes back, but there is neither a lock nor a job to record.
TEST_F(WorkflowLock, BlankWalletRunsAtOnceWithoutRows) {
  bool ran = false;
  WorkflowOutcome out = store().WithWalletWorkflowLock("  ", "send", "tr_1", [&](const WorkflowLease& l) {
    ran = true;
    EXPECT_EQ(l.jobID, "");
    EXPECT_EQ(l.lockID, "");
    WorkflowOutcome o;
    o.answer = PublicValue::Scalar("ok");
    return o;
  });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(out.answer);
  EXPECT_EQ(out.answer->json, "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs"), 0);
}

// A row is taken over only when its expiry is strictly earlier than now.
TEST_F(WorkflowLock, ExpiredRowTakenOverOnlyAfterItsExpiry) {
  StoreOptions o;
  o.leaseWait = 0ms;  // one attempt
  reopen(o);
  const int64_t now = clock_.UnixSeconds();
  struct Case {
    int64_t expiresAt;
    bool taken;
  };
  // The expiry second itself still belongs to the holder: now + 1 and now are refused, now - 1 is
  // taken over. The refused cases leave the planted row in place, and the next case overwrites it.
  for (const Case& c : {Case{now + 1, false}, Case{now, false}, Case{now - 1, true}}) {
    SCOPED_TRACE(c.expiresAt - now);
    writeLease("wal_1", "wlock_old", c.expiresAt);
    bool ran = false;
    WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease& l) {
      ran = true;
      EXPECT_NE(l.lockID, "wlock_old");
      // Checked while the callback runs: the old row has been replaced under a new lock id, not
      // joined by a second row.
      EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks WHERE lock_id <> 'wlock_old'"), 1);
      return done();
    });
    EXPECT_EQ(ran, c.taken);
    if (c.taken) {
      EXPECT_FALSE(out.error);
      EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->Is(ErrWalletWorkflowBusy));
      EXPECT_EQ(out.error->message(), "wallet wal_1 is busy with active workflow lock wlock_old");
      EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks WHERE lock_id = 'wlock_old'"), 1);
    }
  }
}

TEST_F(WorkflowLock, SecondThreadRunsAfterTheFirstReleases) {
  reopen(realTime(20s, 5ms));
  std::atomic<int> inside{0};
  std::atomic<int> runs{0};
  std::promise<void> firstIn;
  auto body = [&](const WorkflowLease&) {
    // The counter is 0 only if no other callback is inside. If the lease let two in, the second
    // would read 1 here.
    EXPECT_EQ(inside.fetch_add(1), 0);
    // Only the first run may set the promise, as setting it twice throws.
    if (runs.fetch_add(1) == 0) firstIn.set_value();
    std::this_thread::sleep_for(200ms);
    inside.fetch_sub(1);
    return done();
  };
  auto first = std::async(std::launch::async, [&] { return store().WithWalletWorkflowLock("wal_1", "", "", body); });
  // Waits until the first thread is inside, so the second call is sure to meet a held lease. The
  // 200 ms sleep in the body then spans many 5 ms polls.
  firstIn.get_future().wait();
  WorkflowOutcome second = store().WithWalletWorkflowLock("wal_1", "", "", body);
  EXPECT_FALSE(second.error);
  EXPECT_FALSE(first.get().error);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs WHERE state = 'done'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
}

// The holder stays for 2 seconds and the waiter gives up after 1, so the wait ends while the lease
// is still held.
TEST_F(WorkflowLock, WaiterGivesUpNamingTheHolder) {
  reopen(realTime(1s, 50ms));
  std::promise<std::string> holderLock;
  auto first = std::async(std::launch::async, [&] {
    return store().WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease& l) {
      holderLock.set_value(l.lockID);
      std::this_thread::sleep_for(2s);
      return done();
    });
  });
  // The lock id is passed out from inside the callback, so this both learns the name expected in
  // the error and makes sure the lease is held.
  const std::string holder = holderLock.get_future().get();
  bool ran = false;
  WorkflowOutcome second = store().WithWalletWorkflowLock("wal_1", "send", "tr_2", [&](const WorkflowLease&) {
    ran = true;
    return done();
  });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->message(), "wallet wal_1 is busy with active workflow lock " + holder);
  EXPECT_FALSE(first.get().error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs"), 1);
  // A call that never got the lease leaves no trace in the job table; the one job there belongs to
  // the holder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs WHERE transfer_id = 'tr_2'"), 0);
}

// An empty kind is stored as "send", while " send " keeps its spaces. A returned error gives the
// state "failed". An exception doesn't leave the call: it becomes the state "panic" and an error
// text, with a fixed wording when the thrown value is not a std::exception.
TEST_F(WorkflowLock, JobStatesAndKinds) {
  struct Case {
    const char* kind;
    std::function<WorkflowOutcome(const WorkflowLease&)> fn;
    const char* state;
    const char* error;
    const char* storedKind;
  };
  const Case cases[] = {
      {"", [](const WorkflowLease&) { return done(); }, "done", "", "send"},
      {" send ", [](const WorkflowLease&) { return failWith("node down"); }, "failed", "node down", " send "},
      {"prepare-advance", [](const WorkflowLease&) -> WorkflowOutcome { throw std::runtime_error("boom"); },
       "panic", "wallet workflow panic: boom", "prepare-advance"},
      {"maintenance-prepare", [](const WorkflowLease&) -> WorkflowOutcome { throw 7; }, "panic",
       "wallet workflow panic: unknown exception", "maintenance-prepare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    std::string jobID;
    WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", c.kind, "tr_9", [&](const WorkflowLease& l) {
      jobID = l.jobID;
      // The job is already stored as running when the callback starts. Jobs of earlier cases have
      // reached their end state by now, so exactly one matches.
      EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs WHERE state = 'running'"), 1);
      // "pid:<pid>:<job id>", then where on this host the holder runs.
      const std::string owner = text("SELECT owner FROM wallet_locks");
      // rfind with position 0 tests for a prefix, because the host details that follow differ from
      // machine to machine.
      EXPECT_EQ(owner.rfind("pid:" + std::to_string(getpid()) + ":" + l.jobID + ":host:", 0), 0u) << owner;
      LeaseOwnerParts parts;
      EXPECT_TRUE(ParseLeaseOwner(owner, &parts)) << owner;
      EXPECT_EQ(parts.jobID, l.jobID);
      return c.fn(l);
    });
    EXPECT_EQ(out.error ? out.error->message() : "", c.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
    // Jobs are kept after they end, so the newest row is the one this case wrote. Joining the
    // columns checks all of them in a single comparison.
    EXPECT_EQ(text("SELECT state || '|' || kind || '|' || transfer_id || '|' || id FROM wallet_jobs "
                   "ORDER BY rowid DESC LIMIT 1"),
              std::string(c.state) + "|" + c.storedKind + "|tr_9|" + jobID);
  }
}

// An error doesn't discard the rest of the outcome: the transfer and the answer set beside it
// reach the caller too.
TEST_F(WorkflowLock, FailedWorkflowResultsComeBackUnchanged) {
  Transfer t;
  t.ID = "tr_1";
  WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease&) {
    WorkflowOutcome o = failWith("quote failed");
    o.transfer = t;
    o.answer = PublicValue::Scalar(5);
    return o;
  });
  ASSERT_TRUE(out.transfer && out.answer && out.error);
  EXPECT_EQ(out.transfer->ID, "tr_1");
  EXPECT_EQ(out.answer->json, 5);
  EXPECT_EQ(text("SELECT state FROM wallet_jobs"), "failed");
}

// The holder's row is rewritten under it, as a take-over after expiry would: its heartbeat must not
// extend the new row, and its release must not delete it.
TEST_F(WorkflowLock, HolderLeavesATakenOverRowAlone) {
  StoreOptions o;
  // Short enough that each 100 ms sleep below covers about five beats.
  o.leaseHeartbeat = 20ms;
  reopen(o);
  WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease&) {
    std::this_thread::sleep_for(100ms);  // a few beats on our own row
    // The lease lasts 900 seconds and each beat sets the expiry to now + 900. The fixture's clock
    // stands still, so the value stays the same however many beats have run.
    EXPECT_EQ(count("SELECT expires_at FROM wallet_locks"), clock_.UnixSeconds() + 900);
    writeLease("wal_1", "wlock_new", 12345);
    std::this_thread::sleep_for(100ms);  // a few beats after the take-over
    return done();
  });
  EXPECT_FALSE(out.error);
  // Three facts in one line: the row still exists, so the release went by lock id and not by
  // wallet; its expiry is still 12345; and updated_at is still 1, so no beat wrote to it.
  EXPECT_EQ(text("SELECT lock_id || '|' || expires_at || '|' || updated_at FROM wallet_locks"), "wlock_new|12345|1");
}

// Passing the outer lease as the last argument lets the inner call run under it. The inner call
// gets a job of its own but shares the lock id, and the padded name " wal_1 " still matches the
// lease's wallet.
TEST_F(WorkflowLock, NestedWorkflowRunsUnderTheHeldLease) {
  StoreOptions o;
  o.leaseWait = 0ms;  // a nested call that tried to acquire would fail at once
  reopen(o);
  WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", "send", "idem", [&](const WorkflowLease& outer) {
    bool ran = false;
    WorkflowOutcome inner = store().WithWalletWorkflowLock(
        " wal_1 ", "prepare-advance", "tr_prep",
        [&](const WorkflowLease& l) {
          ran = true;
          EXPECT_EQ(l.lockID, outer.lockID);
          EXPECT_NE(l.jobID, outer.jobID);
          // Both jobs are running at once, while the wallet still has a single lock row.
          EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs WHERE state = 'running'"), 2);
          EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 1);
          return failWith("not ready");
        },
        &outer);
    EXPECT_TRUE(ran);
    EXPECT_EQ(inner.error ? inner.error->message() : "", "not ready");
    EXPECT_EQ(text("SELECT state FROM wallet_jobs WHERE kind = 'prepare-advance'"), "failed");
    // The end of the inner call must not release the lease, because the outer workflow is still
    // running under it.
    EXPECT_EQ(text("SELECT lock_id FROM wallet_locks WHERE wallet_id = 'wal_1'"), outer.lockID);
    return done();
  });
  EXPECT_FALSE(out.error);
  // The inner failure stays with the inner job; the outer one is done because its own callback
  // returned no error.
  EXPECT_EQ(text("SELECT state FROM wallet_jobs WHERE kind = 'send'"), "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
}

// A lease passed down is checked against the wallet's current row and never replaced by a new one.
// If it doesn't fit, the call fails at once, even where a normal acquisition would succeed.
TEST_F(WorkflowLock, HeldLeaseOfAnotherWalletOrTakenOverIsBusy) {
  StoreOptions o;
  o.leaseWait = 10s;  // the busy error must not come from waiting
  reopen(o);
  (void)store().WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease& outer) {
    bool ran = false;
    auto never = [&](const WorkflowLease&) {
      ran = true;
      return done();
    };
    // wal_2 is free: only the lease passed down refuses it.
    WorkflowOutcome other = store().WithWalletWorkflowLock("wal_2", "prepare-advance", "", never, &outer);
    // The message ends after "lock " because wal_2 has no lease row whose id could be named.
    EXPECT_EQ(other.error ? other.error->message() : "", "wallet wal_2 is busy with active workflow lock ");
    // Taken over, and the thief's row already expired: acquiring anew would succeed, but the
    // lease passed down no longer holds.
    writeLease("wal_1", "wlock_thief", clock_.UnixSeconds() - 1);
    WorkflowOutcome taken = store().WithWalletWorkflowLock("wal_1", "prepare-advance", "", never, &outer);
    EXPECT_EQ(taken.error ? taken.error->message() : "", "wallet wal_1 is busy with active workflow lock wlock_thief");
    EXPECT_FALSE(ran);
    return done();
  });
  // Both refused calls added no job, so only the outer one is there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs"), 1);
  // The outer call's release leaves the thief's row in place, although that row has already
  // expired.
  EXPECT_EQ(text("SELECT lock_id FROM wallet_locks"), "wlock_thief");
}

// ---- Across processes ----

// Runs body in a forked child that opens its own store on the same file; the child's exit code is
// 0 when body returns true. No thread of the parent runs while it forks.
pid_t forkChild(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    bool ok = false;
    // An exception must not travel up into the test code that the child inherited, or the child
    // would go on running tests beside its parent. It counts as a failed body instead.
    try {
      ok = body();
    } catch (...) {
    }
    // Ends the child without running exit handlers or flushing buffers copied from the parent,
    // which could print the parent's output twice.
    _exit(ok ? 0 : 1);
  }
  return pid;
}

// Waits for the child to end and reaps it. The result is -1 when the wait fails and also when a
// signal killed the child, so a killed child can't be taken for one that returned a code.
int exitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops at the newline, at the end of the pipe or on an error. An empty result therefore means
// that the child ended before it reported. This works only if the parent has closed its own write
// end first; otherwise the read would block for ever.
std::string readLine(int fd) {
  std::string s;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

// A holder killed on this host is known to be gone: its lease is taken over at once, long before
// it would expire, even while the dead process is still an unreaped zombie. Until then it holds.
TEST_F(WorkflowLock, KilledHolderOnThisHostIsTakenOverAtOnce) {
  const std::string file = path();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = forkChild([&] {
    // The child's clock is set to the fixture's start time, so that its lease ends at kStartUnix +
    // 900, a value the parent can check.
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kStartUnix))};
    StoreOptions o;
    o.clock = &clock;
    auto s = Store::Open(file, o);
    if (!s) return false;
    (void)(*s)->WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease& l) {
      const std::string line = l.lockID + "\n";
      (void)!write(ready[1], line.data(), line.size());
      // The callback never returns, so the lease is not released in the normal way and the child
      // lives until it is killed.
      for (;;) pause();
      return done();
    });
    return false;
  });
  ASSERT_GT(child, 0);
  close(ready[1]);
  const std::string holder = readLine(ready[0]);
  close(ready[0]);
  ASSERT_FALSE(holder.empty());

  StoreOptions o;
  o.leaseWait = 0ms;
  reopen(o);
  // Saved because the first take-over deletes the row; the second round needs exactly this owner
  // text again.
  const std::string deadOwner = text("SELECT owner FROM wallet_locks");
  LeaseOwnerParts parts;
  ASSERT_TRUE(ParseLeaseOwner(deadOwner, &parts)) << deadOwner;
  EXPECT_EQ(parts.pid, child);
  EXPECT_EQ(parts.hostKey, ThisHostLeaseKey());
  // The expiry is 900 seconds ahead and the parent's clock is not moved, so the take-over below
  // can't come from expiry.
  EXPECT_EQ(count("SELECT expires_at FROM wallet_locks"), kStartUnix + 900);
  EXPECT_TRUE(store().WalletLeaseHeld("wal_1"));
  WorkflowOutcome busy = store().WithWalletWorkflowLock("wal_1", "send", "", [](const WorkflowLease&) {
    ADD_FAILURE() << "took the lease from a live holder";
    return done();
  });
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->message(), "wallet wal_1 is busy with active workflow lock " + holder);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Not reaped yet: the dead holder is a zombie until its parent waits for it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The kill takes effect a little after the call returns, so the state is polled. The deadline
  // only keeps a failing test from hanging.
  while (store().WalletLeaseHeld("wal_1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(store().WalletLeaseHeld("wal_1"));
  for (const char* when : {"zombie", "reaped"}) {
    SCOPED_TRACE(when);
    if (std::string(when) == "reaped") {
      // This call reaps the child, which turns the zombie into a process id that no longer exists.
      // It returns -1 because the child died from a signal.
      EXPECT_EQ(exitCode(child), -1);
      // The first round took over and released the lease, so the dead holder's row is put back to
      // test the same owner after the reaping.
      writeLease("wal_1", holder, kStartUnix + 900, deadOwner);
    }
    bool ran = false;
    WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease& l) {
      ran = true;
      EXPECT_NE(l.lockID, holder);
      EXPECT_EQ(text("SELECT lock_id FROM wallet_locks"), l.lockID);
      return done();
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
  }
  // The refused call left no job, so the list holds the dead holder's job and the two take-overs,
  // in the order they were added.
  EXPECT_EQ(text("SELECT group_concat(state, ' ') FROM (SELECT state FROM wallet_jobs ORDER BY rowid)"),
            "running done done");  // the dead holder's job stays
}

// Holders that cannot be judged from this host keep their lease until it expires: one on another
// host, one written without host details. A process id of this host that now names another
// process (its start time differs) is a holder that is gone.
TEST_F(WorkflowLock, HoldersElsewhereAreTakenOverOnlyAfterExpiry) {
  StoreOptions o;
  o.leaseWait = 0ms;
  reopen(o);
  const int64_t expiresAt = kStartUnix + 900;
  // A process that exists during the test but isn't the test itself. With "start:1" its id matches
  // a live process while the start time doesn't, which makes it the reused id in the table.
  const std::string parent = std::to_string(getppid());
  struct Case {
    std::string name, owner;
    bool atOnce;
  };
  const Case cases[] = {
      {"without host details", "pid:" + parent + ":wjob_x", false},
      {"another host", "pid:" + parent + ":wjob_x:host:0d0e0a0d-boot.4026531836:start:1", false},
      {"another pid namespace", "pid:" + parent + ":wjob_x:host:" + ThisHostLeaseKey() + "9:start:1", false},
      {"a reused process id", "pid:" + parent + ":wjob_x:host:" + ThisHostLeaseKey() + ":start:1", true},
      {"no such process", "pid:2147483646:wjob_x:host:" + ThisHostLeaseKey() + ":start:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int64_t at : {kStartUnix, expiresAt, expiresAt + 1}) {
      SCOPED_TRACE(at - kStartUnix);
      clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kStartUnix)));
      writeLease("wal_1", "wlock_old", expiresAt, c.owner);
      clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(at)));
      // Strictly greater, because the lease still holds in its expiry second.
      const bool taken = c.atOnce || at > expiresAt;
      // The query and the acquisition must agree: a lease reported as held is refused below, and
      // one reported as not held is taken over.
      EXPECT_EQ(store().WalletLeaseHeld("wal_1"), !taken);
      bool ran = false;
      WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease&) {
        ran = true;
        return done();
      });
      EXPECT_EQ(ran, taken);
      if (!taken) {
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->message(), "wallet wal_1 is busy with active workflow lock wlock_old");
      }
    }
  }
}

TEST_F(WorkflowLock, HeartbeatKeepsTheLeaseAgainstAnotherProcess) {
  const std::string file = path();
  // Closed before the fork so that the child doesn't inherit an open SQLite connection.
  CloseStore();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = forkChild([&] {
    StoreOptions o;
    o.clock = &SystemClock::Instance();
    // With a beat every 500 ms the 2-second lease is renewed about four times per lifetime, so one
    // late beat doesn't lose it.
    o.leaseTTL = 2s;
    o.leaseHeartbeat = 500ms;
    auto s = Store::Open(file, o);
    if (!s) return false;
    WorkflowOutcome out = (*s)->WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease& l) {
      const std::string line = l.lockID + "\n";
      (void)!write(ready[1], line.data(), line.size());
      // Longer than the parent's 4-second wait, so the holder is still inside when the parent
      // gives up.
      std::this_thread::sleep_for(5s);
      return done();
    });
    return !out.error;
  });
  ASSERT_GT(child, 0);
  // The parent closes its write end so that readLine sees the end of the pipe if the child dies
  // before reporting.
  close(ready[1]);
  // Opened before the holder reports, so the wait below starts as soon as it does.
  StoreOptions o = realTime(4s, 100ms);
  o.leaseTTL = 2s;
  reopen(o);
  const std::string holder = readLine(ready[0]);
  close(ready[0]);
  ASSERT_FALSE(holder.empty());

  // Polls for 4 s, twice the lease's lifetime: only the heartbeat keeps it from expiring.
  WorkflowOutcome out = store().WithWalletWorkflowLock("wal_1", "send", "", [](const WorkflowLease&) {
    ADD_FAILURE() << "took the lease from a live holder";
    return done();
  });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "wallet wal_1 is busy with active workflow lock " + holder);
  // This waits until the child has left its callback and released the lease, so it must come
  // before the check that no lock row is left.
  EXPECT_EQ(exitCode(child), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
}

// 2 processes × 4 threads × 20 runs on one wallet; every run logs its start and end with one
// append each to a shared file, so the log shows any two runs that overlapped.
TEST_F(WorkflowLock, RunsNeverOverlapAcrossProcessesAndThreads) {
  const std::string file = path();
  const std::string logPath = dir_ / "runs.log";
  CloseStore();
  constexpr int kProcesses = 2, kThreads = 4, kRuns = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(forkChild([&] {
      // With O_APPEND each write goes to the current end of the file, so lines from both processes
      // keep the order in which they were written.
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log < 0) return false;
      // The long wait leaves room for all 160 runs to take their turn on the one wallet, and the
      // short poll keeps the gaps between them small.
      auto s = Store::Open(file, realTime(60s, 2ms));
      if (!s) return false;
      // The four threads share this counter and the child's exit code reports it; a failed check
      // inside a child would not reach the parent's test result.
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int r = 0; r < kRuns; ++r) {
            WorkflowOutcome out = (*s)->WithWalletWorkflowLock("wal_1", "send", "", [&](const WorkflowLease& l) {
              const std::string b = "B " + l.jobID + "\n", e = "E " + l.jobID + "\n";
              (void)!write(log, b.data(), b.size());
              std::this_thread::sleep_for(200us);
              (void)!write(log, e.data(), e.size());
              return done();
            });
            if (out.error) failures.fetch_add(1);
          }
        });
      }
      for (std::thread& t : threads) t.join();
      close(log);
      return failures.load() == 0;
    }));
  }
  // Waits for both children before the log is read, so the log is complete.
  for (pid_t c : children) EXPECT_EQ(exitCode(c), 0);

  std::ifstream in(logPath);
  // Holds the job id of the run that has begun but not ended, or nothing. "B j1, E j1, B j2"
  // passes; "B j1, B j2" fails at the second line, because j1 is still open.
  std::string line, open;
  int runs = 0;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 2u);
    if (line[0] == 'B') {
      ASSERT_EQ(open, "") << "run " << line.substr(2) << " began while " << open << " was running";
      open = line.substr(2);
    } else {
      // An end must belong to the run that is open, so an end without a start fails here too.
      ASSERT_EQ(line.substr(2), open);
      open.clear();
      ++runs;
    }
  }
  // 2 × 4 × 20 = 160 finished runs. The job table must give the same number, so no run is missing
  // from either record.
  EXPECT_EQ(runs, kProcesses * kThreads * kRuns);
  OpenStore();
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs WHERE state = 'done'"), kProcesses * kThreads * kRuns);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_locks"), 0);
}

}  // namespace
}  // namespace kwo::product::store
