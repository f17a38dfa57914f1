// The wallet's 24-word mnemonic: 32 bytes of entropy plus one checksum byte read as 24 groups of
// 11 bits, each naming one word of the wallet's own 2048-word list.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wallet {

inline const ErrorId ErrMnemonicEntropySize{"wallet mnemonic requires 32-byte entropy"};
inline const ErrorId ErrMnemonicWordCount{"wallet mnemonic requires 24 words"};
inline const ErrorId ErrMnemonicUnknownWord{"wallet mnemonic contains unknown word"};
inline const ErrorId ErrMnemonicChecksum{"wallet mnemonic checksum mismatch"};

inline constexpr size_t kMnemonicWords = 24;
inline constexpr size_t kMnemonicListSize = 2048;

// Word i of the list (i below 2048): onset, vowel and coda chosen by the bits of i.
std::string mnemonicWord(size_t i);
// The index of word, or -1 when it is not in the list.
int mnemonicIndex(std::string_view word);

// The 24 words of exactly 32 bytes, joined with single spaces.
Result<std::string> entropyToMnemonic(ByteSpan entropy);
// The 32 bytes behind 24 words: case and runs of white space between words do not matter.
Result<Bytes> MnemonicToEntropy(std::string_view mnemonic);

}  // namespace kwo::wallet
