// Inflate after the canonical-Huffman decoding of RFC 1951, then the PNG
// chunks and row filters of RFC 2083.
#include "png_image.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace help_page {
namespace {

// Turns the bytes of a PNG file into plain rows of samples. decodePng walks the chunks, joins the
// compressed pieces, has inflateZlib unpack them and then undoes the row filters from top to
// bottom, as each row may be predicted from the one above. inflateZlib handles one block after
// another with a single BitReader and a single output vector: the reader's position carries over
// between blocks, and copies may reach back into output of earlier ones. Malformed input that a
// check detects ends in an exception from fail, so callers get no partial result.
[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error(reason);
}

// Hands out bits starting from the lowest bit of each byte. It keeps a reference to the data,
// which must outlive the reader.
class BitReader {
  public:
    explicit BitReader(const std::vector<std::uint8_t>& data, std::size_t start)
        : data_(data), position_(start) {}

    // Returns the next count bits, the first one read in the lowest place. With the byte 0xb5,
    // bits(3) gives 5 and a following bits(5) gives 22. A count of 0 takes nothing and gives 0,
    // which codes without extra bits depend on.
    unsigned bits(int count) {
        std::uint32_t value = buffer_;
        while (available_ < count) {
            if (position_ >= data_.size()) {
                fail("compressed data ends early");
            }
            value |= static_cast<std::uint32_t>(data_[position_++]) << available_;
            available_ += 8;
        }
        // Shifting a 32-bit value by 32 is undefined, hence the separate case. After a call at
        // most 7 bits stay in the buffer, because bytes are fetched only while bits are lacking.
        buffer_ = count == 32 ? 0 : value >> count;
        available_ -= count;
        return count == 32 ? value : value & ((1u << count) - 1u);
    }

    // Stored blocks start at a byte boundary.
    void skipToByte() {
        buffer_ = 0;
        available_ = 0;
    }

    // Reads past the bit buffer, so it is in step with bits() only after skipToByte().
    std::uint8_t byte() {
        if (position_ >= data_.size()) {
            fail("compressed data ends early");
        }
        return data_[position_++];
    }

  private:
    const std::vector<std::uint8_t>& data_;
    std::size_t position_;
    // Bits fetched but not yet handed out, in the low available_ places; the places above are
    // zero, so that bits() can OR the next byte in.
    std::uint32_t buffer_ = 0;
    int available_ = 0;
};

// The longest code in bits. Arrays indexed by length have one entry more, so that a length is its
// own index.
constexpr int kMaxBits = 15;

// A canonical code without the codes themselves: how many there are of each length, and the
// symbols sorted by length and then by value. That is enough, as codes of one length are
// consecutive numbers.
struct Huffman {
    std::array<short, kMaxBits + 1> count{};
    std::vector<short> symbol;
};

// Sorts the symbols by counting. Each length must be from 0 to kMaxBits, and 0 means that the
// symbol has no code. Lengths 2, 1, 3, 3 for symbols 0 to 3 give the order 1, 0, 2, 3, which
// stands for the codes 0, 10, 110 and 111.
Huffman buildHuffman(const short* lengths, int n) {
    Huffman h;
    h.symbol.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        ++h.count[static_cast<std::size_t>(lengths[i])];
    }
    std::array<short, kMaxBits + 1> offsets{};
    // Each length's symbols start where those of the next shorter length end; in the example,
    // lengths 1, 2 and 3 start at 0, 1 and 2. Entry 0 is left out, since it counts symbols without
    // a code.
    for (int length = 1; length < kMaxBits; ++length) {
        offsets[static_cast<std::size_t>(length + 1)] = static_cast<short>(
            offsets[static_cast<std::size_t>(length)] + h.count[static_cast<std::size_t>(length)]);
    }
    for (int i = 0; i < n; ++i) {
        if (lengths[i] != 0) {
            h.symbol[static_cast<std::size_t>(offsets[static_cast<std::size_t>(lengths[i])]++)] =
                static_cast<short>(i);
        }
    }
    return h;
}

// Reads one bit at a time, the code's highest bit first. first is the lowest code of the current
// length and index the place of its symbol in the sorted list.
int decodeSymbol(BitReader& in, const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= kMaxBits; ++length) {
        code |= static_cast<int>(in.bits(1));
        const int count = h.count[static_cast<std::size_t>(length)];
        // With the codes 0, 10, 110 and 111, the bits 1, 1, 0 give code 1 with first 0, then 3
        // with first 2, then 6 with first 6. Only the last is within the count of its length, and
        // index 2 holds symbol 2.
        if (code - count < first) {
            return h.symbol[static_cast<std::size_t>(index + (code - first))];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    // Reached when 15 bits match no code, as can happen when the lengths leave part of the code
    // space unused, or with a table that has no codes at all.
    fail("invalid Huffman code");
}

// Indexed by symbol minus 257: the copy length is the base plus the value of the extra bits.
// Symbol 266 has index 9, base 13 and one extra bit, so it means 13 or 14.
constexpr short kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr short kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The same scheme for distances, indexed by the symbol itself: symbol 4 has base 5 and one extra
// bit, so it means 5 or 6.
constexpr short kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr short kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes one block's symbols until the end symbol 256. Symbols below 256 are literal bytes; those
// above start a copy, whose parts must be read in stream order: length code, its extra bits,
// distance code, its extra bits.
void inflateCodes(BitReader& in, std::vector<std::uint8_t>& out, const Huffman& lengths,
                  const Huffman& distances) {
    for (;;) {
        const int symbol = decodeSymbol(in, lengths);
        if (symbol < 256) {
            out.push_back(static_cast<std::uint8_t>(symbol));
        } else if (symbol == 256) {
            return;
        } else {
            const int lengthIndex = symbol - 257;
            if (lengthIndex >= 29) {
                fail("invalid length code");
            }
            const std::size_t length = static_cast<std::size_t>(kLengthBase[lengthIndex]) +
                                       in.bits(kLengthExtra[lengthIndex]);
            const int distanceIndex = decodeSymbol(in, distances);
            if (distanceIndex >= 30) {
                fail("invalid distance code");
            }
            const std::size_t distance = static_cast<std::size_t>(kDistanceBase[distanceIndex]) +
                                         in.bits(kDistanceExtra[distanceIndex]);
            // out holds the output of all blocks so far, so a copy may start in an earlier block,
            // but not before the first byte.
            if (distance > out.size()) {
                fail("distance reaches before the start");
            }
            // Copies byte by byte because source and target may overlap: the size grows with each
            // byte, so distance 1 and length 5 repeat the last byte five times.
            for (std::size_t i = 0; i < length; ++i) {
                out.push_back(out[out.size() - distance]);
            }
        }
    }
}

void inflateFixed(BitReader& in, std::vector<std::uint8_t>& out) {
    short lengths[288];
    for (int i = 0; i < 288; ++i) {
        // Symbols 286 and 287 never stand for a length, but they take part in the code; without
        // them the 8-bit and 9-bit codes would be numbered differently. inflateCodes rejects them.
        lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    }
    short distances[30];
    for (short& length : distances) {
        length = 5;
    }
    inflateCodes(in, out, buildHuffman(lengths, 288), buildHuffman(distances, 30));
}

// Reads a block that brings its own codes, in two levels: a small code is read first, and with it
// the code lengths of the two real tables.
void inflateDynamic(BitReader& in, std::vector<std::uint8_t>& out) {
    const int lengthCount = static_cast<int>(in.bits(5)) + 257;
    const int distanceCount = static_cast<int>(in.bits(5)) + 1;
    const int codeCount = static_cast<int>(in.bits(4)) + 4;
    // The 5-bit fields could give up to 288 and 32; the limits keep the sum within the lengths
    // array below.
    if (lengthCount > 286 || distanceCount > 30) {
        fail("too many codes");
    }
    // The small code's lengths arrive in this order, so a stream can leave out the last ones;
    // those stay 0, that is, unused.
    constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    short codeLengths[19] = {};
    for (int i = 0; i < codeCount; ++i) {
        codeLengths[kOrder[i]] = static_cast<short>(in.bits(3));
    }
    const Huffman codes = buildHuffman(codeLengths, 19);
    // Both tables' lengths form one sequence, as a repeat may run from the end of the first into
    // the second.
    short lengths[286 + 30] = {};
    int index = 0;
    while (index < lengthCount + distanceCount) {
        int symbol = decodeSymbol(in, codes);
        if (symbol < 16) {
            lengths[index++] = static_cast<short>(symbol);
            continue;
        }
        short repeated = 0;
        int times = 0;
        // 16 repeats the previous length 3 to 6 times; 17 and 18 write 3 to 10 and 11 to 138
        // zeros.
        if (symbol == 16) {
            if (index == 0) {
                fail("repeat without a previous length");
            }
            repeated = lengths[index - 1];
            times = 3 + static_cast<int>(in.bits(2));
        } else if (symbol == 17) {
            times = 3 + static_cast<int>(in.bits(3));
        } else {
            times = 11 + static_cast<int>(in.bits(7));
        }
        // Checked before writing, so that a long run cannot pass the end of the sequence.
        if (index + times > lengthCount + distanceCount) {
            fail("too many lengths");
        }
        while (times-- > 0) {
            lengths[index++] = repeated;
        }
    }
    inflateCodes(in, out, buildHuffman(lengths, lengthCount),
                 buildHuffman(lengths + lengthCount, distanceCount));
}

// Needs four bytes from at on. The inner cast to an unsigned byte comes first because char may be
// signed, and a byte such as 0x89 would otherwise spread its sign over the higher bits.
std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3]));
}

// Picks the neighbour closest to left + up - upLeft. For 10, 20 and 12 the estimate is 18, the
// distances are 8, 2 and 6, and up wins. Ties go to left, then up; another order would decode some
// bytes wrongly.
int paeth(int left, int up, int upLeft) {
    const int estimate = left + up - upLeft;
    const int toLeft = std::abs(estimate - left);
    const int toUp = std::abs(estimate - up);
    const int toUpLeft = std::abs(estimate - upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft) {
        return left;
    }
    return toUp <= toUpLeft ? up : upLeft;
}

}  // namespace

std::vector<std::uint8_t> inflateZlib(const std::vector<std::uint8_t>& stream) {
    // The low four bits of the first byte name the method, 8 being deflate, and the two bytes as
    // one number must be a multiple of 31: 0x78 0x9c is 30876, or 31 times 996.
    if (stream.size() < 2 || (stream[0] & 0x0f) != 8 || ((stream[0] << 8) | stream[1]) % 31 != 0) {
        fail("not a zlib stream");
    }
    BitReader in(stream, 2);
    std::vector<std::uint8_t> out;
    bool last = false;
    // The flag is read at the start of a block, so the block marked as last is still decoded;
    // bytes after it are not looked at.
    while (!last) {
        last = in.bits(1) == 1;
        const unsigned type = in.bits(2);
        if (type == 0) {
            in.skipToByte();
            const unsigned length = in.byte() | static_cast<unsigned>(in.byte()) << 8;
            const unsigned complement = in.byte() | static_cast<unsigned>(in.byte()) << 8;
            if ((length ^ 0xffffu) != complement) {
                fail("stored block length mismatch");
            }
            for (unsigned i = 0; i < length; ++i) {
                out.push_back(in.byte());
            }
        } else if (type == 1) {
            inflateFixed(in, out);
        } else if (type == 2) {
            inflateDynamic(in, out);
        } else {
            fail("invalid block type");
        }
    }
    return out;
}

Image decodePng(const std::string& bytes) {
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.compare(0, signature.size(), signature) != 0) {
        fail("not a PNG file");
    }
    Image image;
    std::vector<std::uint8_t> compressed;
    std::size_t at = signature.size();
    bool ended = false;
    while (!ended) {
        // A chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
        // checksum. A file without an IEND chunk ends here.
        if (at + 12 > bytes.size()) {
            fail("PNG chunks end early");
        }
        const std::uint32_t length = bigEndian32(bytes, at);
        const std::string type = bytes.substr(at + 4, 4);
        if (at + 12 + length > bytes.size()) {
            fail("PNG chunk " + type + " ends early");
        }
        const std::size_t data = at + 8;
        if (type == "IHDR") {
            image.width = static_cast<int>(bigEndian32(bytes, data));
            image.height = static_cast<int>(bigEndian32(bytes, data + 4));
            const int depth = static_cast<std::uint8_t>(bytes[data + 8]);
            const int colour = static_cast<std::uint8_t>(bytes[data + 9]);
            const int interlace = static_cast<std::uint8_t>(bytes[data + 12]);
            if (depth != 8 || interlace != 0) {
                fail("only 8-bit images without interlacing are read");
            }
            // Maps the colour type to samples per pixel. Palette images have type 3 and end in the
            // default case.
            switch (colour) {
                case 0:
                    image.channels = 1;
                    break;
                case 4:
                    image.channels = 2;
                    break;
                case 2:
                    image.channels = 3;
                    break;
                case 6:
                    image.channels = 4;
                    break;
                default:
                    fail("unsupported PNG colour type " + std::to_string(colour));
            }
        } else if (type == "IDAT") {
            // The pieces are only joined here, as they form a single zlib stream that may be cut
            // at any byte; none can be unpacked by itself.
            compressed.insert(compressed.end(), bytes.begin() + static_cast<std::ptrdiff_t>(data),
                              bytes.begin() + static_cast<std::ptrdiff_t>(data + length));
        } else if (type == "IEND") {
            ended = true;
        }
        // Chunks of other types are passed over by their length.
        at += 12 + length;
    }
    // Channels stay 0 if no IHDR chunk came, and a width or height too large for int has turned
    // negative, so one test covers both.
    if (image.width <= 0 || image.height <= 0 || image.channels == 0) {
        fail("PNG without a valid header");
    }
    const std::vector<std::uint8_t> filtered = inflateZlib(compressed);
    const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
    // Each row has one byte in front of its samples that names its filter, hence stride + 1.
    if (filtered.size() < (stride + 1) * static_cast<std::size_t>(image.height)) {
        fail("PNG image data is shorter than the image");
    }
    image.pixels.assign(stride * static_cast<std::size_t>(image.height), 0);
    // Filters predict a byte from the same channel of the pixel to its left, which lies this many
    // bytes back.
    const std::size_t bpp = static_cast<std::size_t>(image.channels);
    for (std::size_t y = 0; y < static_cast<std::size_t>(image.height); ++y) {
        const std::uint8_t filter = filtered[y * (stride + 1)];
        const std::uint8_t* source = &filtered[y * (stride + 1) + 1];
        std::uint8_t* row = &image.pixels[y * stride];
        const std::uint8_t* previous = y > 0 ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // Neighbours come from the finished output, not from the filtered data, so bytes must
            // be rebuilt from left to right. Those outside the image count as 0.
            const int left = x >= bpp ? row[x - bpp] : 0;
            const int up = previous ? previous[x] : 0;
            const int upLeft = previous && x >= bpp ? previous[x - bpp] : 0;
            int predictor = 0;
            switch (filter) {
                case 0:
                    predictor = 0;
                    break;
                case 1:
                    predictor = left;
                    break;
                case 2:
                    predictor = up;
                    break;
                case 3:
                    // The sum is formed in int and cannot wrap: 200 and 101 give 150.
                    predictor = (left + up) / 2;
                    break;
                case 4:
                    predictor = paeth(left, up, upLeft);
                    break;
                default:
                    fail("invalid PNG row filter " + std::to_string(filter));
            }
            // The cast keeps the sum modulo 256, as the filter needs: 250 plus a predictor of 10
            // gives 4.
            row[x] = static_cast<std::uint8_t>(source[x] + predictor);
        }
    }
    return image;
}

}  // namespace help_page
