/*
 * Turns a layout text into its field kinds, maximum key length and block size, and converts
 * records between the caller's block and the encoded bytes. The block packs, with no padding, a
 * text pointer per '$' field and an int16 per '%' field; it is read and written with memcpy, so
 * its alignment does not matter. Encode measures every text before writing. Valid and Decode walk
 * the record alike, and Decode hands over its block only when the whole record has passed.
 */
#include "format/layout.h"

#include <cstring>

#include "vbis4032.h"

namespace vbis {

Status Layout::Parse(std::string_view text, Layout *layout) {
    auto bad = [&](const char *why) {
        return Status::BadArgument("layout \"" + std::string(text) + "\": " + why);
    };
    Layout l;
    l.text_ = std::string(text);
    // Without the 'x' prefix the key length is VMX_KEY_MAX.
    l.key_max_ = VMX_KEY_MAX;
    size_t i = 0;
    if (i < text.size() && text[i] == 'x') {
        ++i;
        // A leading zero is refused so that each length has one spelling: "x0040$" and "x0$" both
        // fail here.
        if (i < text.size() && text[i] == '0') return bad("the key length has a leading zero");
        size_t value = 0, digits = 0;
        // Reading stops after four digits, which keeps value small: "x12345$" reads 1234 and then
        // fails the range check.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<size_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || value < 1 || value > VMX_KEY_MAX) {
            return bad("the prefix must be \"x\" and a key length from 1 to 255");
        }
        l.key_max_ = value;
    }
    for (;;) {
        // Reached at the start and after each comma, so "", "x40" and "$," all fail as a missing
        // item.
        if (i >= text.size()) return bad("an item is missing");
        char c = text[i++];
        if (c != '$' && c != '%') return bad("items must be \"$\" or \"%\"");
        l.fields_.push_back(static_cast<FieldKind>(c));
        // Each item adds one pointer or one int16 to the block: "$,%" gives sizeof(const char *) +
        // 2 bytes.
        l.block_size_ += c == '$' ? sizeof(const char *) : sizeof(int16_t);
        // Encode's lengths array and Decode's staging buffer are sized for at most 255 fields.
        if (l.fields_.size() > 255) return bad("more than 255 items");
        if (i == text.size()) break;
        // Two items with nothing between them, as in "$$", fail here.
        if (text[i++] != ',') return bad("items must be separated by commas");
    }
    *layout = std::move(l);
    return Status();
}

Status Layout::Encode(const void *block, std::string *out) const {
    const auto *p = static_cast<const unsigned char *>(block);
    // First the texts' lengths, each checked, and so the record's size;
    // then the record, written into room made once.
    size_t lengths[256];  // a layout has at most 255 fields
    size_t size = 0, offset = 0;
    for (size_t f = 0; f < fields_.size(); ++f) {
        size += 2;
        if (fields_[f] == FieldKind::kText) {
            const char *s;
            // The block may sit at any alignment, so the pointer is copied out rather than read in
            // place.
            std::memcpy(&s, p + offset, sizeof s);
            offset += sizeof s;
            if (s == nullptr) {
                return Status::BadArgument("record field " + std::to_string(f + 1) +
                                           ": the text reference is null");
            }
            lengths[f] = std::strlen(s);
            // The length must fit the two-byte prefix.
            if (lengths[f] > 0xFFFF) {
                return Status::BadArgument("record field " + std::to_string(f + 1) +
                                           ": text longer than 65535 bytes");
            }
            size += lengths[f];
        } else {
            offset += sizeof(int16_t);
        }
    }
    // Every early return comes before this resize, so on BadArgument *out keeps what it held.
    out->resize(size);
    auto *at = reinterpret_cast<unsigned char *>(out->data());
    offset = 0;
    for (size_t f = 0; f < fields_.size(); ++f) {
        if (fields_[f] == FieldKind::kText) {
            const char *s;
            std::memcpy(&s, p + offset, sizeof s);
            offset += sizeof s;
            const size_t n = lengths[f];
            // The length is written low byte first: 16 becomes 0x10 0x00.
            at[0] = static_cast<unsigned char>(n & 0xFF);
            at[1] = static_cast<unsigned char>(n >> 8);
            std::memcpy(at + 2, s, n);
            at += 2 + n;
        } else {
            int16_t v;
            std::memcpy(&v, p + offset, sizeof v);
            offset += sizeof v;
            // The cast to unsigned keeps the two's-complement bits: -2 becomes 0xFFFE, written as
            // FE FF.
            const auto u = static_cast<uint16_t>(v);
            at[0] = static_cast<unsigned char>(u & 0xFF);
            at[1] = static_cast<unsigned char>(u >> 8);
            at += 2;
        }
    }
    return Status();
}

bool Layout::Valid(std::string_view bytes) const {
    size_t pos = 0;
    for (FieldKind kind : fields_) {
        // pos never passes bytes.size(), so this difference cannot wrap; an empty record fails at
        // the first field.
        if (bytes.size() - pos < 2) return false;
        // For an integer field the two bytes are read, and any value is well-formed.
        size_t n = static_cast<unsigned char>(bytes[pos]) |
                   static_cast<size_t>(static_cast<unsigned char>(bytes[pos + 1])) << 8;
        pos += 2;
        if (kind == FieldKind::kText) {
            if (bytes.size() - pos < n) return false;
            pos += n;
        }
    }
    // Bytes left after the last field make the record invalid.
    return pos == bytes.size();
}

bool Layout::Decode(std::string_view bytes, void *block, std::string *texts) const {
    // Every field takes two bytes of the record, so its bytes and a NUL per
    // field are room enough for the texts. The room is kept from one call
    // to the next, and not moved while the block refers to it.
    texts->resize(bytes.size() + fields_.size());
    char *out = texts->data();
    // The block is made here and handed over whole once the record has
    // passed, so that a caller's block is left as it was on failure.
    unsigned char made[255 * sizeof(const char *)];  // at most 255 fields
    size_t pos = 0, offset = 0;
    for (FieldKind kind : fields_) {
        if (bytes.size() - pos < 2) return false;
        const auto u = static_cast<uint16_t>(static_cast<unsigned char>(bytes[pos]) |
                                             static_cast<unsigned char>(bytes[pos + 1]) << 8);
        pos += 2;
        if (kind == FieldKind::kText) {
            if (bytes.size() - pos < u) return false;
            const char *ref = out;
            // The text is copied to out and given a NUL, so the block's pointer is a C string
            // inside *texts.
            std::memcpy(out, bytes.data() + pos, u);
            out[u] = '\0';
            out += u + 1;
            pos += u;
            std::memcpy(made + offset, &ref, sizeof ref);
            offset += sizeof ref;
        } else {
            const auto v = static_cast<int16_t>(u);
            std::memcpy(made + offset, &v, sizeof v);
            offset += sizeof v;
        }
    }
    if (pos != bytes.size()) return false;
    // Only offset bytes, which is the layout's block size, reach the caller's block.
    std::memcpy(block, made, offset);
    return true;
}

}  // namespace vbis
