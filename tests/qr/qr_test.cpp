// The QR encoder against the standard: Reed-Solomon against the standard's worked example and the
// syndromes of the codewords, every symbol against an independent encoder forced to the same
// version, level, mode and mask (the system python3's segno), and symbols read back by a standard
// reader after rendering (rsvg-convert, zbarimg).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "params/params.h"
#include "qr/qr.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::qr {
namespace {

// Byte capacity of versions 1 to 40 at level L in byte mode (ISO/IEC 18004 table 7).
constexpr std::array<size_t, 41> kCapacityL = {
    0,    17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,
    458,  520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465,
    1528, 1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953};

uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    const bool carry = a & 0x80;
    a = uint8_t(a << 1);
    if (carry) a ^= 0x1D;
    b >>= 1;
  }
  return p;
}

// A text of n printable bytes that varies along its length.
std::string Text(size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = char('!' + (size_t(seed) * 7 + i * 13) % 94);
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string ModuleRows(const Symbol& s) {
  std::string out;
  for (int r = 0; r < s.size; ++r) {
    for (int c = 0; c < s.size; ++c) out.push_back(s.dark(r, c) ? '1' : '0');
    out.push_back('\n');
  }
  return out;
}

std::string RingReceiveURI() {
  const params::ChainParams p = params::Active("mainnet");
  Bytes entropy(32);
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = uint8_t(200 - i);
  auto cfg = wallet::createRingWalletConfigFromEntropy(&p, entropy);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return "kwo:" + cfg->Address + "?amount=2.5";
}

TEST(QrReedSolomon, StandardExampleAndSyndromes) {
  // The worked example of ISO/IEC 18004 annex I: "01234567" as version 1-M, 16 data codewords.
  const Bytes data = *HexDecode("10200c566180ec11ec11ec11ec11ec11");
  EXPECT_EQ(HexEncode(qrReedSolomonR1C19B(data, 10)), "a524d4c1ed36c7872c55");

  // Any block with its remainder appended is a codeword: it vanishes at alpha^0 .. alpha^(degree-1).
  for (int degree : {7, 10, 18, 22, 30}) {
    Bytes block(68);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 37 + size_t(degree));
    const Bytes ec = qrReedSolomonR1C19B(block, degree);
    ASSERT_EQ(ec.size(), size_t(degree));
    Bytes word = block;
    Append(word, ec);
    uint8_t root = 1;
    for (int i = 0; i < degree; ++i) {
      uint8_t acc = 0;
      for (uint8_t c : word) acc = uint8_t(GfMul(acc, root) ^ c);
      EXPECT_EQ(acc, 0) << "degree " << degree << " root " << i;
      root = GfMul(root, 2);
    }
  }
  EXPECT_TRUE(qrReedSolomonR1C19B(Bytes{1, 2}, 0).empty());
}

// Every symbol equals the independent encoder's for the version the text must take.
TEST(QrSymbol, MatchesIndependentEncoder) {
  struct Case {
    std::string text;
    int version;
  };
  std::vector<Case> cases = {
      {"K", 6},
      {Text(17), 6},
      {Text(133), 6},
      {Text(134), 6},
      {[] {
         std::string s;
         for (int i = 0; i < 67; ++i) s += "\xC3\xA9";  // 67 two-byte characters: 134 bytes
         return s;
       }(),
       6},
      {Text(135), 7},
      {Text(1000), 22},
      {Text(2953), 40},
      {RingReceiveURI(), 32},
  };
  // The first and the last length of every larger version.
  for (int v = 7; v <= 40; ++v) {
    cases.push_back({Text(kCapacityL[size_t(v) - 1] + 1, char('A' + v)), v});
    cases.push_back({Text(kCapacityL[size_t(v)], char('a' + v)), v});
  }

  kwo::testing::TempDir dir;
  std::string list;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir / ("t" + std::to_string(i));
    WriteFile(path, cases[i].text);
    list += path + " " + std::to_string(cases[i].version) + "\n";
  }
  WriteFile(dir / "list", list);
  WriteFile(dir / "ref.py",
            // Debian's segno (1.4.1) adds a whole zero codeword after a terminator that ends on a
            // byte boundary, which byte mode always does; the standard adds padding bits only to
            // reach a boundary. The reference is run with that one rule put right.
            "import sys, segno\n"
            "from segno import encoder\n"
            "pad_bits = encoder.write_padding_bits\n"
            "encoder.write_padding_bits = lambda buff, version, length: pad_bits(buff, version, length) if length % 8 else None\n"
            "for line in open(sys.argv[1]):\n"
            "    path, v = line.split()\n"
            "    q = segno.make(open(path, 'rb').read(), version=int(v), error='l', mode='byte', mask=0,"
            " boost_error=False)\n"
            "    for row in q.matrix:\n"
            "        sys.stdout.write(''.join('1' if b else '0' for b in row) + '\\n')\n"
            "    sys.stdout.write('-\\n')\n");
  const std::string cmd = "/usr/bin/python3 " + dir / "ref.py" + " " + dir / "list" + " > " + dir / "out";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the system python3 with segno (python3-segno) is needed";
  std::istringstream ref(ReadFile(dir / "out"));

  for (const Case& c : cases) {
    std::string want, line;
    while (std::getline(ref, line) && line != "-") want += line + "\n";
    auto s = EncodeSymbol(c.text);
    ASSERT_TRUE(s) << c.text.size() << ": " << s.error().message();
    EXPECT_EQ(s->version, c.version) << c.text.size() << " bytes";
    EXPECT_EQ(s->size, 17 + 4 * c.version);
    EXPECT_EQ(ModuleRows(*s), want) << c.text.size() << " bytes, version " << c.version;
  }
}

// A standard reader decodes the rendered SVG back to the trimmed text.
TEST(QrSymbol, StandardReaderReadsTheSvgBack) {
  const std::string texts[] = {
      "otpauth://totp/KWO:a%2Bb%26issuer%3DX@shop.example?secret=GEZDGNBVGY3TQOJQ&issuer=KWO",
      Text(134), Text(135), Text(1000), Text(2953), RingReceiveURI()};
  kwo::testing::TempDir dir;
  for (const std::string& text : texts) {
    auto svg = localQRCodeSVGR1C19B("  " + text + "\n");
    ASSERT_TRUE(svg) << svg.error().message();
    WriteFile(dir / "q.svg", *svg);
    // Their stderr is kept aside: the renderer complains about a missing desktop bus.
    const std::string cmd = "rsvg-convert " + dir / "q.svg" + " -o " + dir / "q.png" + " 2> " + dir / "err" +
                            " && zbarimg --raw -q " + dir / "q.png" + " > " + dir / "read" + " 2>> " + dir / "err";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "rsvg-convert (librsvg2-bin) and zbarimg (zbar-tools), "
                                            << text.size() << " bytes: " << ReadFile(dir / "err");
    EXPECT_EQ(ReadFile(dir / "read"), text + "\n") << text.size() << " bytes";
  }
}

TEST(QrSymbol, SvgText) {
  struct Case {
    size_t bytes;
    std::string root;
  };
  const Case cases[] = {
      {1, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 294 294\" width=\"246\" height=\"246\" role=\"img\" "
          "aria-label=\"KWO local 2FA QR\">"},
      {134, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 294 294\" width=\"246\" height=\"246\" "
            "role=\"img\" aria-label=\"KWO local 2FA QR\">"},
      {135, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 318 318\" width=\"212\" height=\"212\" "
            "role=\"img\" aria-label=\"KWO local 2FA QR\">"},
      {2953, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1110 1110\" width=\"740\" height=\"740\" "
             "role=\"img\" aria-label=\"KWO local 2FA QR\">"},
  };
  for (const Case& c : cases) {
    const std::string text = Text(c.bytes);
    auto svg = localQRCodeSVGR1C19B(text);
    ASSERT_TRUE(svg);
    EXPECT_EQ(*localQRCodeSVGR1C19B(text), *svg);  // byte for byte the same every time
    const std::string head = c.root + "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>" +
                             "<rect x=\"24\" y=\"24\" width=\"6\" height=\"6\" fill=\"#000\"/>";
    EXPECT_EQ(svg->substr(0, head.size()), head) << c.bytes;
    const std::string tail = "<desc>KWO_R1C19B_LOCAL_2FA_QR_SVG=1</desc></svg>";
    ASSERT_GE(svg->size(), tail.size());
    EXPECT_EQ(svg->substr(svg->size() - tail.size()), tail);
    EXPECT_EQ(svg->find('\n'), std::string::npos);

    // One rect per dark module, in row order, plus the background.
    const Symbol s = *EncodeSymbol(text);
    std::string rects;
    size_t dark = 0;
    for (int r = 0; r < s.size; ++r) {
      for (int col = 0; col < s.size; ++col) {
        if (!s.dark(r, col)) continue;
        ++dark;
        rects += "<rect x=\"" + std::to_string(24 + 6 * col) + "\" y=\"" + std::to_string(24 + 6 * r) +
                 "\" width=\"6\" height=\"6\" fill=\"#000\"/>";
      }
    }
    EXPECT_EQ(*svg, c.root + "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>" + rects + tail);
    size_t count = 0;
    for (size_t at = svg->find("<rect"); at != std::string::npos; at = svg->find("<rect", at + 1)) ++count;
    EXPECT_EQ(count, dark + 1);
  }
}

TEST(QrSymbol, PayloadLimitsAndTrimming) {
  struct Case {
    std::string text;
    std::string err;
  };
  const Case bad[] = {
      {"", "empty QR payload"},
      {" \t\r\n ", "empty QR payload"},
      {"\xC2\xA0\xE3\x80\x80", "empty QR payload"},  // no-break and ideographic spaces only
      {Text(2954), "QR payload too large for R1C19B local QR encoder: 2954 > 2953 bytes"},
      {Text(3000), "QR payload too large for R1C19B local QR encoder: 3000 > 2953 bytes"},
  };
  for (const Case& c : bad) {
    auto r = localQRCodeSVGR1C19B(c.text);
    ASSERT_FALSE(r) << c.text.size();
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(Is(localQRCodeSVGR1C19B(Text(2954)).error(), ErrPayloadTooLarge));
  // Blanks around a text are not encoded, and do not count against the limit.
  EXPECT_EQ(*localQRCodeSVGR1C19B(" \t" + Text(40) + "\n"), *localQRCodeSVGR1C19B(Text(40)));
  EXPECT_EQ(EncodeSymbol("  " + Text(134) + "  ")->version, 6);
  EXPECT_EQ(EncodeSymbol(" " + Text(2953) + " ")->version, 40);
}

}  // namespace
}  // namespace kwo::qr
