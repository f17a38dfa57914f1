// The protobuf field readers that every protobuf message of the system goes through (the common one of
// wire/proto and the mint rules' own), and the coinbase mint metadata read with the latter.
#include "fuzz.h"
#include "wire/proto/proto.h"
#include "xolunnative/xolunnative.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);

  if (auto v = wire::readProtoVarint(in)) {
    FUZZ_CHECK(v->len >= 1 && v->len <= 10 && v->len <= in.size());
    Bytes enc;
    wire::protoAppendVarint(enc, v->value);
    auto back = wire::readProtoVarint(enc);
    FUZZ_CHECK(back && back->value == v->value && back->len == enc.size() && enc.size() <= v->len);
  }

  auto fields = wire::parseProtoFields(in);
  if (fields) {
    // Minimal re-encoding of the varint and bytes fields reads back as the same fields; fixed fields are
    // skipped by the reader and carry nothing.
    Bytes enc;
    std::vector<wire::protoField> kept;
    for (const auto& f : *fields) {
      FUZZ_CHECK(f.num != 0);
      if (f.wire == wire::kProtoVarint) {
        wire::protoAppendVarintField(enc, f.num, f.u);
      } else if (f.wire == wire::kProtoBytes) {
        wire::protoAppendBytesField(enc, f.num, f.bytes);
      } else {
        FUZZ_CHECK(f.wire == wire::kProtoFixed64 || f.wire == wire::kProtoFixed32);
        FUZZ_CHECK(f.u == 0 && f.bytes.empty());
        continue;
      }
      kept.push_back(f);
    }
    FUZZ_CHECK(enc.size() <= in.size());
    auto back = wire::parseProtoFields(enc);
    FUZZ_CHECK(back && back->size() == kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto& a = kept[i];
      const auto& b = (*back)[i];
      FUZZ_CHECK(a.num == b.num && a.wire == b.wire && a.u == b.u && a.bytes == b.bytes);
    }
  }

  // The mint rules' reader takes field number 0 but only wire types 0 and 2.
  if (auto local = xolunnative::parseProtoFieldsLocal(in)) {
    if (fields) {
      FUZZ_CHECK(local->size() == fields->size());
      for (size_t i = 0; i < local->size(); ++i) {
        FUZZ_CHECK((*local)[i].num == (*fields)[i].num && (*local)[i].u == (*fields)[i].u);
        FUZZ_CHECK((*local)[i].bytes == (*fields)[i].bytes);
      }
    }
  }
  auto md = xolunnative::parseCoinbaseMintMetadata(in);
  if (!md.ok) FUZZ_CHECK(md.Amount == 0 && md.AssetID == Hash32{});
  (void)xolunnative::parseProtoFixed32ValueLocal(in);
  return 0;
}
