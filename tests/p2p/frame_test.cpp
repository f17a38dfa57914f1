#include "p2p/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "net/tcp.h"
#include "support/time_scale.h"

using namespace kwo;
using namespace kwo::p2p;

namespace {

constexpr uint32_t kMagic = 0xd9b4bef9;
constexpr uint32_t kNodeMax = 16'000'000;  // the connection handler's maximum

Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

// A frame with a raw 12-byte command field (so tests can put zero bytes anywhere in it).
Bytes RawFrame(uint32_t magic, const Command& cmd, ByteSpan payload) {
  Bytes out;
  PutU32LE(out, magic);
  out.insert(out.end(), cmd.begin(), cmd.end());
  PutU32LE(out, uint32_t(payload.size()));
  auto sum = checksum4(payload);
  out.insert(out.end(), sum.begin(), sum.end());
  Append(out, payload);
  return out;
}

Command Field(std::string_view text) {
  Command c{};
  std::memcpy(c.data(), text.data(), std::min(text.size(), c.size()));
  return c;
}

Bytes FrameOf(std::string_view cmd, ByteSpan payload) {
  net::BufferConn out(Bytes{});
  EXPECT_TRUE(WriteFrame(out, kMagic, cmd, payload));
  return out.Written();
}

// Records every write; the write numbered failAt (from 0) fails.
class RecordingConn final : public net::Conn {
 public:
  explicit RecordingConn(int failAt = -1) : failAt_(failAt) {}
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrEOF); }
  Status Write(ByteSpan b) override {
    writes.emplace_back(b.begin(), b.end());
    if (int(writes.size()) - 1 == failAt_) return Fail(Error("write failed"));
    return Ok();
  }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "rec"; }
  std::string LocalAddr() const override { return "rec"; }
  std::vector<Bytes> writes;

 private:
  int failAt_;
};

TEST(Frame, CapOfEveryCommandIsReadAndOneMoreByteIsNot) {
  struct Case {
    const char* cmd;
    uint32_t cap;
  };
  const Case cases[] = {
      {"version", 64},          {"addr", 64'000},           {"inv", 2'000'000},       {"getdata", 2'000'000},
      {"tx", 1'000'000},        {"block", 5'000'000},       {"headers", 160'500},     {"getheaders", 4'096},
      {"getblocks", 4'096},     {"cmpctblock", 3'000'000},  {"getblocktxn", 2'000'000}, {"blocktxn", 5'000'000},
      {"gettxproof", 32},       {"txproof", 2'085},         {"txxolunnativ", 4'000'000},
      {"blockxolunna", 16'000'000}, {"sendcmpct", 64'000},  {"whatever", 64'000},
  };
  CapFunc caps = CapsFor(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(maxPayloadForCmd(nullptr, c.cmd), c.cap);
    Bytes exact = Filled(c.cap, 1);
    net::BufferConn in(FrameOf(c.cmd, exact));
    auto f = ReadFrameCapped(in, kNodeMax, caps);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->Payload, exact);
    EXPECT_EQ(CommandName(f->Cmd), c.cmd);
    EXPECT_EQ(f->Magic, kMagic);

    Bytes over = Filled(size_t(c.cap) + 1, 2);
    net::BufferConn in2(FrameOf(c.cmd, over));
    auto g = ReadFrameCapped(in2, kNodeMax, caps);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "payload too large");
    EXPECT_TRUE(Is(g.error(), ErrPayloadTooLarge));
    // Not one payload byte was taken: the stream still holds the whole payload.
    ASSERT_EQ(in2.Unread(), over.size());
    Bytes rest(over.size());
    ASSERT_TRUE(net::ReadFull(in2, rest));
    EXPECT_EQ(rest, over);
  }
}

TEST(Frame, BlockCapIsHalfTheChainsBlockWeight) {
  params::ChainParams p;
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 5'000'000}, {8'000'000, 4'000'000}, {4'000'001, 2'000'000},
                                                 {1, 0}};
  for (auto [weight, cap] : cases) {
    p.MaxBlockWeight = weight;
    EXPECT_EQ(maxPayloadForCmd(&p, "block"), cap) << weight;
  }
  EXPECT_EQ(maxPayloadForCmd(nullptr, "block"), 5'000'000u);
  p.MaxBlockWeight = 100;
  Bytes payload = Filled(51, 3);
  net::BufferConn in(FrameOf("block", payload));
  auto f = ReadFrameCapped(in, kNodeMax, CapsFor(&p));
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrPayloadTooLarge));
}

TEST(Frame, CommandsWithoutTheirOwnCapTakeTheCallersMaximum) {
  for (const char* cmd : {"verack", "getaddr"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(maxPayloadForCmd(nullptr, cmd), 0u);
    Bytes twenty = Filled(20, 4);
    net::BufferConn in(FrameOf(cmd, twenty));
    auto f = ReadFrameCapped(in, kNodeMax, CapsFor(nullptr));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Payload, twenty);
    net::BufferConn small(FrameOf(cmd, twenty));
    EXPECT_TRUE(Is(ReadFrameCapped(small, 19, CapsFor(nullptr)).error(), ErrPayloadTooLarge));
  }
  // Without a cap function only the maximum counts; 0 means no limit at all.
  Bytes big = Filled(70'000, 5);
  net::BufferConn a(FrameOf("addr", big));
  EXPECT_TRUE(ReadFrameCapped(a, kNodeMax, nullptr));
  net::BufferConn b(FrameOf("addr", big));
  EXPECT_TRUE(ReadFrameCapped(b, 0, nullptr));
  net::BufferConn c(FrameOf("addr", big));
  EXPECT_TRUE(Is(ReadFrameCapped(c, 69'999, nullptr).error(), ErrPayloadTooLarge));
}

TEST(Frame, CommandFieldKeepsInnerZeroBytes) {
  // "inv" and nine zero bytes is the inv command.
  Bytes inv = Filled(64'001, 6);
  net::BufferConn a(RawFrame(kMagic, Field("inv"), inv));
  auto f = ReadFrameCapped(a, kNodeMax, CapsFor(nullptr));
  ASSERT_TRUE(f);
  EXPECT_EQ(CommandName(f->Cmd), "inv");

  // "in", a zero byte, "v" is a four-byte name that is not inv: the unknown-command cap applies.
  Command odd = Field("in");
  odd[3] = 'v';
  std::vector<std::string> asked;
  CapFunc spy = [&](std::string_view name) {
    asked.emplace_back(name);
    return maxPayloadForCmd(nullptr, name);
  };
  net::BufferConn b(RawFrame(kMagic, odd, inv));
  EXPECT_TRUE(Is(ReadFrameCapped(b, kNodeMax, spy).error(), ErrPayloadTooLarge));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::string("in\0v", 4));
  Bytes fits = Filled(64'000, 7);
  net::BufferConn c(RawFrame(kMagic, odd, fits));
  auto g = ReadFrameCapped(c, kNodeMax, CapsFor(nullptr));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Cmd, odd);  // the raw field is returned
  EXPECT_EQ(CommandName(g->Cmd), std::string_view("in\0v", 4));
}

TEST(Frame, ChecksumMismatchAndForeignMagic) {
  Bytes frame = FrameOf("tx", Filled(100, 8));
  frame.back() ^= 1;
  net::BufferConn a(frame);
  auto f = ReadFrameCapped(a, kNodeMax, CapsFor(nullptr));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "checksum mismatch");
  EXPECT_TRUE(Is(f.error(), ErrChecksumMismatch));

  // The magic is the caller's to compare.
  net::BufferConn out(Bytes{});
  ASSERT_TRUE(WriteFrame(out, 0x01020304, "ping", Bytes{1}));
  net::BufferConn b(out.Written());
  auto g = ReadFrameCapped(b, kNodeMax, CapsFor(nullptr));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Magic, 0x01020304u);
}

TEST(Frame, ReadErrorsAreReturnedUnchanged) {
  Bytes whole = FrameOf("inv", Filled(200'000, 9));  // longer than the first read chunk
  struct Case {
    size_t keep;
    const ErrorId* err;
  };
  const Case cases[] = {
      {0, &net::ErrEOF},
      {10, &net::ErrUnexpectedEOF},
      {24, &net::ErrEOF},  // the header is whole and the payload never starts
      {25, &net::ErrUnexpectedEOF},
      {24 + 65'536, &net::ErrUnexpectedEOF},
      {whole.size() - 1, &net::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    net::BufferConn in(ByteSpan(whole).first(c.keep));
    auto f = ReadFrameCapped(in, kNodeMax, CapsFor(nullptr));
    ASSERT_FALSE(f) << c.keep;
    EXPECT_EQ(f.error().id(), c.err) << c.keep << ": " << f.error().message();
  }
}

TEST(WriteFrame, HeaderLayout) {
  RecordingConn c;
  ASSERT_TRUE(WriteFrame(c, kMagic, "abcdefghijklm", Bytes{}));
  // An empty payload is the header alone, in one write, with the checksum of nothing.
  ASSERT_EQ(c.writes.size(), 1u);
  const Bytes& h = c.writes[0];
  ASSERT_EQ(h.size(), 24u);
  EXPECT_EQ(GetU32LE(h.data()), kMagic);
  EXPECT_EQ(std::string(h.begin() + 4, h.begin() + 16), "abcdefghijkl");  // 13 letters cut to 12
  EXPECT_EQ(GetU32LE(h.data() + 16), 0u);
  EXPECT_EQ(Bytes(h.begin() + 20, h.end()), (Bytes{0x5d, 0xf6, 0xe0, 0xe2}));
  EXPECT_EQ(checksum4({}), (std::array<uint8_t, 4>{0x5d, 0xf6, 0xe0, 0xe2}));

  RecordingConn d;
  ASSERT_TRUE(WriteFrame(d, kMagic, "verack", Bytes{1, 2, 3}));
  ASSERT_EQ(d.writes.size(), 2u);
  EXPECT_EQ(Bytes(d.writes[0].begin() + 4, d.writes[0].begin() + 16),
            (Bytes{'v', 'e', 'r', 'a', 'c', 'k', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(GetU32LE(d.writes[0].data() + 16), 3u);
  EXPECT_EQ(d.writes[1], (Bytes{1, 2, 3}));
}

TEST(WriteFrame, AFailedHeaderWriteIsNotFollowedByThePayload) {
  RecordingConn header(0);
  auto st = WriteFrame(header, kMagic, "tx", Bytes{1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write failed");
  EXPECT_EQ(header.writes.size(), 1u);

  RecordingConn payload(1);
  st = WriteFrame(payload, kMagic, "tx", Bytes{1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write failed");
  EXPECT_EQ(payload.writes.size(), 2u);
}

TEST(Frame, RoundTripOverASocketPair) {
  auto pair = net::Pipe();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  Bytes big = Filled(3'000'000, 10);
  std::thread writer([&, &a = a] {
    ASSERT_TRUE(WriteFrame(*a, kMagic, "cmpctblock", big));
    ASSERT_TRUE(WriteFrame(*a, kMagic, "verack", {}));
  });
  auto f = ReadFrameCapped(*b, kNodeMax, CapsFor(nullptr));
  auto g = ReadFrameCapped(*b, kNodeMax, CapsFor(nullptr));
  writer.join();
  ASSERT_TRUE(f);
  EXPECT_EQ(CommandName(f->Cmd), "cmpctblock");
  EXPECT_EQ(f->Payload, big);
  ASSERT_TRUE(g);
  EXPECT_EQ(CommandName(g->Cmd), "verack");
  EXPECT_TRUE(g->Payload.empty());
}

// The node's frame deadlines are made for the slowest honest link: at 16 kbit/s every command's
// largest payload arrives within its frame's time, and a frame is never given less than its grace.
TEST(Frame, EveryCommandsLargestFrameFitsItsTimeAtSixteenKilobits) {
  const FrameDeadlines opt = NodeFrameDeadlines();
  constexpr uint64_t kLinkRate = 16'000 / 8;
  for (std::string_view cmd : {"version", "addr", "inv", "getdata", "tx", "block", "headers", "getheaders",
                               "cmpctblock", "blocktxn", "txproof", "txxolunnativ", "blockxolunna", "unknown"}) {
    SCOPED_TRACE(cmd);
    const uint64_t total = kFrameHeaderLen + maxPayloadForCmd(nullptr, cmd);
    auto whole = FrameTotalTime(opt, total);
    ASSERT_TRUE(whole);
    EXPECT_GE(*whole, std::chrono::milliseconds(total * 1000 / kLinkRate));
    EXPECT_GE(*whole, kFrameGrace);
    EXPECT_LE(*whole, kFrameLongest);
  }
  EXPECT_FALSE(FrameTotalTime(FrameDeadlines{}, 1000));
}

// A started frame sent steadily at its link's rate is read whole, however far below the fastest
// links that rate is; one trickled below the floor rate, with no gap as long as the stall time, ends
// at its total time; one that stops ends at the stall time.
TEST(Frame, AStartedFrameEndsAtItsTotalTimeOrAStallNotForItsPace) {
  // Scaled on a loaded machine: the steady sender must finish well inside the frame's time.
  FrameReadOptions opt;
  opt.stall = std::chrono::duration_cast<std::chrono::milliseconds>(kwo::testing::Scaled(std::chrono::milliseconds(600)));
  opt.grace = std::chrono::duration_cast<std::chrono::milliseconds>(kwo::testing::Scaled(std::chrono::milliseconds(200)));
  opt.floorRate = 4'000;  // 2,000 payload bytes: 0.7 s in all unscaled
  opt.longest = std::chrono::seconds(60);
  const Bytes payload = Filled(2'000, 3);
  const Bytes frame = FrameOf("headers", payload);
  struct Case {
    const char* what;
    size_t piece;  // bytes a write, one write every 50 ms
    size_t upto;   // bytes written, then silence
    bool whole;
  };
  for (const Case c : {Case{"steady at 8 KB/s", 400, frame.size(), true},
                       Case{"trickled at 500 B/s", 25, frame.size(), false},
                       Case{"stopped", 400, 800, false}}) {
    SCOPED_TRACE(c.what);
    auto pair = net::Pipe();
    ASSERT_TRUE(pair);
    auto& [a, b] = *pair;
    std::thread writer([&, &a = a] {
      for (size_t at = 0; at < c.upto; at += c.piece) {
        if (!a->Write(ByteSpan(frame).subspan(at, std::min(c.piece, c.upto - at)))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto f = ReadFrameCapped(*b, kNodeMax, CapsFor(nullptr), opt);
    const auto took = std::chrono::steady_clock::now() - start;
    a->Close();
    writer.join();
    if (c.whole) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->Payload, payload);
    } else {
      ASSERT_FALSE(f);
      EXPECT_TRUE(Is(f.error(), ErrFrameTooSlow)) << f.error().message();
      EXPECT_GE(took, std::chrono::milliseconds(600));  // no sooner than either deadline
    }
  }
}

}  // namespace

// With the node-wide budget full, a large frame waits and then fails, unless it answers one of the
// reader's own requests: peers that hold the budget with frames they never finish must not stall
// the download the node asked for. What answers is decided by the frame's prefix (the hash it
// names), not by its command: a block frame naming another block meets the budget. An answer's
// bytes still count, past the cap, until the frame goes.
TEST(Frame, AnswersTheReaderAwaitsPassAFullBudget) {
  auto budget = std::make_shared<ByteBudget>(1024);
  ASSERT_TRUE(budget->TryTake(1024));  // held by frames that never finish
  Bytes asked = Filled(kFrameFreeBytes + 4096, 5), other = asked;
  other[0] ^= 1;
  FrameReadOptions opt;
  opt.budget = budget;
  opt.budgetWait = std::chrono::milliseconds(20);
  opt.awaited = [&](std::string_view cmd, ByteSpan prefix) {
    return cmd == "block" && prefix.size() == 80 && std::equal(prefix.begin(), prefix.end(), asked.begin());
  };
  struct Case {
    const char* cmd;
    const Bytes* payload;
    bool passes;
  };
  for (const Case c : {Case{"block", &asked, true}, Case{"block", &other, false}, Case{"tx", &asked, false}}) {
    SCOPED_TRACE(c.cmd);
    net::BufferConn in(FrameOf(c.cmd, *c.payload));
    auto f = ReadFrameCapped(in, kNodeMax, CapsFor(nullptr), opt);
    if (c.passes) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->Payload, *c.payload);
      EXPECT_EQ(f->Hold.Bytes(), 4096u);
      EXPECT_EQ(budget->InUse(), 1024u + 4096u);
    } else {
      ASSERT_FALSE(f);
      EXPECT_TRUE(Is(f.error(), ErrFrameBudget));
    }
  }
  EXPECT_EQ(budget->InUse(), 1024u);
}
