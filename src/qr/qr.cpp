#include "qr/qr.h"

#include <algorithm>
#include <array>

#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo::qr {
namespace {

constexpr int kMaxVersion = 40;
// Level L, mask pattern 0, after the format mask.
constexpr uint32_t kFormatBits = 0x77C4;

// ISO/IEC 18004 table 9, level L: error-correction codewords per block and number of blocks.
constexpr std::array<int, kMaxVersion + 1> kECPerBlock = {
    0,  7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
    28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
constexpr std::array<int, kMaxVersion + 1> kBlocks = {
    0, 1, 1, 1, 1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7,  8,
    8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25};

// Modules left for data and error correction once the function patterns are placed.
constexpr int rawDataModules(int v) {
  int n = (16 * v + 128) * v + 64;
  if (v >= 2) {
    const int align = v / 7 + 2;
    n -= (25 * align - 10) * align - 55;
    if (v >= 7) n -= 36;  // two version information blocks
  }
  return n;
}
constexpr int totalCodewords(int v) { return rawDataModules(v) / 8; }
constexpr int dataCodewords(int v) { return totalCodewords(v) - kECPerBlock[v] * kBlocks[v]; }
constexpr int countBits(int v) { return v <= 9 ? 8 : 16; }
constexpr size_t byteCapacity(int v) { return size_t(dataCodewords(v) * 8 - 4 - countBits(v)) / 8; }

static_assert(dataCodewords(6) == 136 && kECPerBlock[6] == 18 && kBlocks[6] == 2);
static_assert(byteCapacity(6) == kVersion6Bytes);
static_assert(byteCapacity(kMaxVersion) == kMaxPayloadBytes);

struct GF {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  constexpr GF() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[size_t(i)] = uint8_t(x);
      log[size_t(x)] = uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (size_t i = 255; i < exp.size(); ++i) exp[i] = exp[i - 255];
  }
  constexpr uint8_t mul(uint8_t a, uint8_t b) const {
    return a == 0 || b == 0 ? 0 : exp[size_t(log[a]) + size_t(log[b])];
  }
};
constexpr GF kGF;

// Centres of the alignment patterns of a version (ISO/IEC 18004 annex E): evenly spaced from the
// far side, the first always at 6.
std::vector<int> alignmentPositions(int v) {
  if (v == 1) return {};
  const int n = v / 7 + 2;
  const int size = 17 + 4 * v;
  const int step = v == 32 ? 26 : (v * 4 + n * 2 + 1) / (n * 2 - 2) * 2;
  std::vector<int> out(static_cast<size_t>(n));
  out[0] = 6;
  for (int i = n - 1, pos = size - 7; i >= 1; --i, pos -= step) out[size_t(i)] = pos;
  return out;
}

// The 18-bit version information: the version and its BCH(18,6) remainder.
uint32_t versionBits(int v) {
  uint32_t rem = uint32_t(v);
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  return uint32_t(v) << 12 | rem;
}

class Matrix {
 public:
  explicit Matrix(int version) : size_(17 + 4 * version), dark_(area(), 0), reserved_(area(), 0) {}
  int size() const { return size_; }
  void setFunction(int row, int col, bool dark) {
    dark_[idx(row, col)] = dark;
    reserved_[idx(row, col)] = 1;
  }
  bool reserved(int row, int col) const { return reserved_[idx(row, col)] != 0; }
  void set(int row, int col, bool dark) { dark_[idx(row, col)] = dark; }
  void flip(int row, int col) { dark_[idx(row, col)] ^= 1; }
  std::vector<uint8_t> take() { return std::move(dark_); }

 private:
  size_t area() const { return size_t(size_) * size_t(size_); }
  size_t idx(int row, int col) const { return size_t(row) * size_t(size_) + size_t(col); }
  int size_;
  std::vector<uint8_t> dark_;
  std::vector<uint8_t> reserved_;
};

// A finder pattern with its top-left corner at (row, col) and its separator where it lies inside
// the symbol.
void drawFinder(Matrix& m, int row, int col) {
  for (int dr = -1; dr <= 7; ++dr) {
    for (int dc = -1; dc <= 7; ++dc) {
      const int r = row + dr, c = col + dc;
      if (r < 0 || c < 0 || r >= m.size() || c >= m.size()) continue;
      const int ring = std::max(std::abs(dr - 3), std::abs(dc - 3));  // 0 centre .. 3 edge, 4 separator
      m.setFunction(r, c, ring != 2 && ring != 4);
    }
  }
}

void drawAlignment(Matrix& m, int row, int col) {
  for (int dr = -2; dr <= 2; ++dr) {
    for (int dc = -2; dc <= 2; ++dc) m.setFunction(row + dr, col + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
  }
}

void drawFunctionPatterns(Matrix& m, int version) {
  const int n = m.size();
  drawFinder(m, 0, 0);
  drawFinder(m, 0, n - 7);
  drawFinder(m, n - 7, 0);
  for (int i = 8; i <= n - 9; ++i) {
    m.setFunction(6, i, i % 2 == 0);
    m.setFunction(i, 6, i % 2 == 0);
  }
  const std::vector<int> pos = alignmentPositions(version);
  const size_t last = pos.size() - 1;
  for (size_t i = 0; i < pos.size(); ++i) {
    for (size_t j = 0; j < pos.size(); ++j) {
      // The three corners held by finder patterns take none.
      if ((i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0)) continue;
      drawAlignment(m, pos[i], pos[j]);
    }
  }
  auto bit = [](uint32_t word, int i) { return ((word >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) m.setFunction(i, 8, bit(kFormatBits, i));
  m.setFunction(7, 8, bit(kFormatBits, 6));
  m.setFunction(8, 8, bit(kFormatBits, 7));
  m.setFunction(8, 7, bit(kFormatBits, 8));
  for (int i = 9; i <= 14; ++i) m.setFunction(8, 14 - i, bit(kFormatBits, i));
  for (int i = 0; i <= 7; ++i) m.setFunction(8, n - 1 - i, bit(kFormatBits, i));
  for (int i = 8; i <= 14; ++i) m.setFunction(n - 15 + i, 8, bit(kFormatBits, i));
  m.setFunction(n - 8, 8, true);
  if (version >= 7) {
    // Bit i at row i / 3, column n - 11 + i % 3 (top right), and transposed (bottom left).
    const uint32_t vb = versionBits(version);
    for (int i = 0; i < 18; ++i) {
      m.setFunction(i / 3, n - 11 + i % 3, bit(vb, i));
      m.setFunction(n - 11 + i % 3, i / 3, bit(vb, i));
    }
  }
}

// Mode, count, bytes, terminator, bit padding and pad codewords: the data codewords.
Bytes dataStream(std::string_view text, int version) {
  const size_t capacity = size_t(dataCodewords(version));
  Bytes out;
  out.reserve(capacity);
  uint32_t acc = 0;
  int accBits = 0;
  size_t bits = 0;
  auto put = [&](uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = acc << 1 | ((value >> i) & 1);
      if (++accBits == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        accBits = 0;
      }
    }
    bits += size_t(n);
  };
  put(0b0100, 4);
  put(uint32_t(text.size()), countBits(version));
  for (char c : text) put(uint8_t(c), 8);
  put(0, int(std::min<size_t>(4, capacity * 8 - bits)));
  if (accBits > 0) put(0, 8 - accBits);
  for (uint8_t pad = 0xEC; out.size() < capacity; pad ^= 0xEC ^ 0x11) out.push_back(pad);
  return out;
}

// The data codewords split into blocks (the shorter ones first), each followed by its error
// correction, interleaved column by column.
Bytes interleave(const Bytes& data, int version) {
  const int blocks = kBlocks[size_t(version)];
  const int ec = kECPerBlock[size_t(version)];
  const int total = totalCodewords(version);
  const int shortBlocks = blocks - total % blocks;
  const int shortData = total / blocks - ec;
  std::vector<Bytes> dataBlocks, ecBlocks;
  size_t at = 0;
  for (int b = 0; b < blocks; ++b) {
    const size_t len = size_t(shortData + (b < shortBlocks ? 0 : 1));
    dataBlocks.emplace_back(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(at + len));
    ecBlocks.push_back(qrReedSolomonR1C19B(dataBlocks.back(), ec));
    at += len;
  }
  Bytes out;
  out.reserve(size_t(total));
  for (int i = 0; i <= shortData; ++i) {
    for (const Bytes& b : dataBlocks) {
      if (size_t(i) < b.size()) out.push_back(b[size_t(i)]);
    }
  }
  for (int i = 0; i < ec; ++i) {
    for (const Bytes& b : ecBlocks) out.push_back(b[size_t(i)]);
  }
  return out;
}

// Column pairs from the right edge (skipping the timing column), alternately upwards and
// downwards, right module before left; reserved modules are passed over and the remainder modules
// after the last codeword stay light.
void placeData(Matrix& m, const Bytes& codewords) {
  const int n = m.size();
  const size_t totalBits = codewords.size() * 8;
  size_t i = 0;
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int step = 0; step < n; ++step) {
      const int row = upward ? n - 1 - step : step;
      for (int col = right; col >= right - 1; --col) {
        if (m.reserved(row, col)) continue;
        if (i < totalBits) m.set(row, col, ((codewords[i / 8] >> (7 - i % 8)) & 1) != 0);
        ++i;
      }
    }
  }
}

void applyMask0(Matrix& m) {
  for (int r = 0; r < m.size(); ++r) {
    for (int c = 0; c < m.size(); ++c) {
      if (!m.reserved(r, c) && (r + c) % 2 == 0) m.flip(r, c);
    }
  }
}

int versionFor(size_t bytes) {
  if (bytes <= kVersion6Bytes) return kBaseVersion;
  for (int v = kBaseVersion + 1; v <= kMaxVersion; ++v) {
    if (bytes <= byteCapacity(v)) return v;
  }
  return 0;
}

}  // namespace

Bytes qrReedSolomonR1C19B(ByteSpan data, int degree) {
  if (degree < 1 || degree > 255) return {};
  // Generator coefficients below the leading 1, highest degree first.
  Bytes gen(size_t(degree), 0);
  gen[size_t(degree) - 1] = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    // Multiply by (x - alpha^i); minus is plus in GF(2^8).
    for (size_t j = 0; j < gen.size(); ++j) {
      gen[j] = kGF.mul(gen[j], root);
      if (j + 1 < gen.size()) gen[j] ^= gen[j + 1];
    }
    root = kGF.mul(root, 2);
  }
  Bytes rem(size_t(degree), 0);
  for (uint8_t b : data) {
    const uint8_t factor = b ^ rem[0];
    std::rotate(rem.begin(), rem.begin() + 1, rem.end());
    rem.back() = 0;
    for (size_t j = 0; j < rem.size(); ++j) rem[j] ^= kGF.mul(gen[j], factor);
  }
  return rem;
}

Result<Symbol> EncodeSymbol(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(ErrEmptyPayload);
  const int version = versionFor(text.size());
  if (version == 0) {
    return Fail(Error(ErrPayloadTooLarge,
                      Sprintf("QR payload too large for R1C19B local QR encoder: %d > %d bytes", text.size(),
                              kMaxPayloadBytes)));
  }
  Matrix m(version);
  drawFunctionPatterns(m, version);
  placeData(m, interleave(dataStream(text, version), version));
  applyMask0(m);
  Symbol s;
  s.version = version;
  s.size = m.size();
  s.modules = m.take();
  return s;
}

std::string SymbolSVG(const Symbol& s) {
  const int units = 6 * (s.size + 8);
  // Version 6 keeps its fixed display size; larger symbols show 4 pixels a module.
  const int pixels = s.version == kBaseVersion ? 246 : 4 * (s.size + 8);
  std::string out;
  out.reserve(256 + s.modules.size() * 30);
  out += Sprintf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" role=\"img\" "
      "aria-label=\"KWO local 2FA QR\">",
      units, units, pixels, pixels);
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
  for (int r = 0; r < s.size; ++r) {
    for (int c = 0; c < s.size; ++c) {
      if (!s.dark(r, c)) continue;
      out += "<rect x=\"";
      out += std::to_string(24 + 6 * c);
      out += "\" y=\"";
      out += std::to_string(24 + 6 * r);
      out += "\" width=\"6\" height=\"6\" fill=\"#000\"/>";
    }
  }
  out += "<desc>KWO_R1C19B_LOCAL_2FA_QR_SVG=1</desc></svg>";
  return out;
}

Result<std::string> localQRCodeSVGR1C19B(std::string_view text) {
  const Symbol s = KWO_TRY(EncodeSymbol(text));
  return SymbolSVG(s);
}

}  // namespace kwo::qr
