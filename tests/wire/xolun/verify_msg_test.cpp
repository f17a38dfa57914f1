#include <gtest/gtest.h>

#include "base/hex.h"
#include "support/wire_xolun_fixture.h"
#include "wire/proto/proto.h"
#include "wire/xolun/verify_msg.h"

namespace kwo::wire {
namespace {

using namespace testfx;

TEST(VerifyRequest, MinimalForm) {
  XolunArtifactSummary s;  // network 0, parameter set 0, epoch 0, no CRS id
  Bytes art = ToBytes("abc");
  EXPECT_EQ(HexEncode(BuildXolunVerifyTransferRequest(s, art, {})), "0801" "5203616263");
  EXPECT_EQ(HexEncode(BuildXolunVerifyTransferRequest(s, art, ToBytes("xy"))), "0801" "5203616263" "aa01027879");
  // The artifact field is written even when empty.
  EXPECT_EQ(HexEncode(BuildXolunVerifyTransferRequest(s, {}, {})), "0801" "5200");
}

TEST(VerifyRequest, AllFieldsInOrder) {
  XolunArtifactSummary s;
  s.NetworkID = 7;
  s.ParameterSet = 19;
  s.HasCRSID = true;
  s.CRSID.fill(0xAB);
  s.Epoch = 300;
  Bytes req = BuildXolunVerifyTransferRequest(s, Bytes{0xEE}, Bytes{0x01, 0x02});
  EXPECT_EQ(HexEncode(req), "0801" "1007" "1813" "2222" "0a20" + HexEncode(s.CRSID) + "5201ee" "a001ac02" "aa01020102");
  // Read back with the field reader: the CRS id travels as a fixed-32 value message of 34 bytes.
  auto fields = parseProtoFields(req);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 7u);
  EXPECT_EQ((*fields)[3].num, 4u);
  EXPECT_EQ((*fields)[3].bytes, protoBytesValue(s.CRSID));
  EXPECT_EQ((*fields)[3].bytes.size(), 34u);
}

TEST(VerifyResponse, Cases) {
  struct Case {
    Bytes msg;
    uint32_t status;
    bool valid;
    std::string message;
  } cases[] = {
      {{}, 0, false, ""},
      {Cat({VarField(1, 1), VarField(3, 1)}), 1, true, ""},
      {VarField(3, 2), 0, true, ""},
      {Cat({VarField(1, 1), VarField(1, 4)}), 4, false, ""},           // the later status wins
      {VarField(1, (uint64_t(1) << 32) | 5), 5, false, ""},           // low 32 bits
      {Cat({Field(2, ToBytes("bad proof")), VarField(3, 0)}), 0, false, "bad proof"},
      {Cat({Field(1, Bytes{1}), Field(3, Bytes{1}), VarField(2, 9)}), 0, false, ""},  // other wire types read as zero
      {Cat({VarField(3, 1), VarField(3, 0), VarField(9, 1)}), 0, false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseXolunVerifyTransferResponse(c.msg);
    ASSERT_TRUE(r) << HexEncode(c.msg);
    EXPECT_EQ(r->Status, c.status) << HexEncode(c.msg);
    EXPECT_EQ(r->Valid, c.valid) << HexEncode(c.msg);
    EXPECT_EQ(r->Message, c.message) << HexEncode(c.msg);
  }
  auto bad = ParseXolunVerifyTransferResponse(Bytes{0x08});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad protobuf varint");
}

}  // namespace
}  // namespace kwo::wire
