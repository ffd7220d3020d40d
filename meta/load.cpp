// Loading a file's metadata: the file facts, then the container recognised by
// its first bytes and listed the way it is best understood.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <webp/decode.h>
#ifdef NORVANE_HAVE_AVIF
#include <avif/avif.h>
#endif

#include "assoc/assoc.h"
#include "imaging/byte_reader.h"
#include "imaging/pixels/raw_preview.h"
#include "meta/inflate.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/owned.h"
#include "platform/platform.h"

namespace meta::detail {

namespace {

// Becomes the note when meta_load can't read the file; it returns false before any file facts or
// fields are added.
const wchar_t kUnreadable[] = L"The file could not be read.";
// A PNG text chunk with exactly this keyword has its text read as an XMP packet instead of being
// listed as plain text.
const wchar_t kXmpKeyword[] = L"XML:com.adobe.xmp";

// The containers Recognise tells apart by their leading bytes. Other leaves the choice to
// WalkImage at the end of ParseBytes.
enum class Kind { Jpeg, Gif, Tiff, Png, Webp, Avif, Other };

// True only when all of text fits inside b from off and matches. strlen leaves out the terminator,
// so it is never compared.
bool At(const std::vector<std::uint8_t>& b, std::size_t off, const char* text) {
  const std::size_t n = std::strlen(text);
  return b.size() >= off + n && std::memcmp(b.data() + off, text, n) == 0;
}

// Each test is guarded by a size check that keeps the reads after it in bounds. JPEG needs three
// bytes, GIF six, TIFF and PNG eight, WebP twelve and the ftyp box sixteen. A five-byte "GIF89"
// therefore returns Other.
Kind Recognise(const std::vector<std::uint8_t>& b) {
  const std::size_t n = b.size();
  if (n <= 2) return Kind::Other;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Kind::Jpeg;
  if (n <= 5) return Kind::Other;
  if (At(b, 0, "GIF8")) return Kind::Gif;
  if (n <= 7) return Kind::Other;
  // Classic TIFF (42) and BigTIFF (43).
  if ((b[0] == 'I' && b[1] == 'I' && (b[2] == 0x2A || b[2] == 0x2B) && b[3] == 0) ||
      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 0x2A || b[3] == 0x2B))) {
    return Kind::Tiff;
  }
  if (std::memcmp(b.data(), kPngSig, 8) == 0) return Kind::Png;
  if (n <= 11) return Kind::Other;
  if (At(b, 0, "RIFF") && At(b, 8, "WEBP")) return Kind::Webp;
  if (n <= 15) return Kind::Other;
  if (At(b, 4, "ftyp")) {
    // The ftyp box's big-endian size, capped at the file size. Below 12 the box can't hold its
    // major brand at 8 to 11.
    std::uint64_t limit = std::min<std::uint64_t>(n, img::ByteReader::Be32(b.data()));
    if (limit <= 11) return Kind::Other;
    // At most 64 bytes are searched: the major brand at 8, then brands at 16, 20 and on up to 60.
    // A 24-byte box checks offsets 8, 16 and 20.
    limit = std::min<std::uint64_t>(limit, 64);
    // The major brand at 8, then the compatible brands from 16 on (the minor
    // version at 12 is no brand).
    for (std::size_t at = 8; at + 4 <= limit; at = at == 8 ? 16 : at + 4) {
      if (At(b, at, "avif") || At(b, at, "avis")) return Kind::Avif;
    }
  }
  return Kind::Other;
}

// The key is "png:" followed by the chunk's index, and blockIndex holds the same index. That ties
// the field to the i-th entry of the list ParsePng returned.
MetaField ChunkField(std::size_t i) {
  MetaField f;
  f.key = L"png:" + Num(static_cast<std::int64_t>(i));
  f.blockIndex = static_cast<std::int32_t>(i);
  return f;
}

// Called once a field's value and label are final and before it is pushed, so the loaded copies
// match what was first shown.
void Finish(MetaField* f) {
  f->loadedValue = f->value;
  f->loadedLabel = f->label;
}

// Each byte becomes the character with the same code, which is ISO 8859-1. For example, 0xE9 gives
// U+00E9. No byte is rejected.
std::wstring Latin1(const std::uint8_t* p, std::size_t n) {
  std::wstring out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<wchar_t>(p[i]);
  return out;
}

// The index of the first zero at or after from. It returns n when there is none, or when from is
// already at or past n, so n means not found.
std::size_t ZeroAt(const std::uint8_t* p, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    if (p[i] == 0) return i;
  }
  return n;
}

// All the text chunks of one file inflate to at most this much together:
// each may reach the 16 MiB cap, but deflate's 1000:1 would otherwise let a
// few megabytes of chunks ask for gigabytes.
constexpr std::size_t kMaxInflatedPerFile = 4 * kMaxInflated;

// Inflates with the per-chunk cap and what is left of the file's budget.
bool InflateText(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>* out,
                 std::size_t* budget) {
  // The cap is the smaller of the per-chunk limit and what is left of the budget. With 10 MiB
  // left, the cap is 10 MiB. With nothing left it is 0, and any chunk that yields a byte fails.
  // Partial output from a failed inflate is charged to the budget too.
  const bool ok = Inflate(p, n, out, std::min(kMaxInflated, *budget));
  *budget -= std::min(*budget, out->size());
  return ok;
}

}  // namespace

// The keyword is the bytes before the first zero, read as Latin-1. Empty data, or data that starts
// with a zero, is rejected.
bool ReadTextChunk(const char* type, const std::uint8_t* p, std::size_t n, std::wstring* keyword,
                   std::wstring* text, std::size_t* budget) {
  if (n == 0 || p[0] == 0) return false;
  const std::size_t z = ZeroAt(p, 0, n);
  *keyword = Latin1(p, z);
  // A tEXt chunk with no zero is accepted: all its bytes are the keyword and the text is empty.
  if (std::strcmp(type, "tEXt") == 0) {
    *text = z < n ? Latin1(p + z + 1, n - z - 1) : std::wstring();
    return true;
  }
  // zTXt and iTXt need the separator, because their fields follow it.
  if (z == n) return false;
  std::vector<std::uint8_t> inflated;
  if (std::strcmp(type, "zTXt") == 0) {
    // The compression method byte follows the zero; it is not examined.
    if (z + 1 >= n) return false;
    // The compressed stream starts two bytes after the zero, past the method byte. If nothing
    // follows, the length is 0 and Inflate rejects it as shorter than its two header bytes.
    if (!InflateText(p + z + 2, n - z - 2, &inflated, budget)) return false;
    *text = Latin1(inflated.data(), inflated.size());
    return true;
  }
  // iTXt: flag, method, language tag, translated keyword, text.
  if (n - z - 1 < 2) return false;
  // At least the flag and method bytes follow the zero. Any nonzero flag means compressed. The
  // method byte at z + 2 is skipped unread, and the language tag starts at z + 3.
  const bool compressed = p[z + 1] != 0;
  const std::size_t lang = ZeroAt(p, z + 3, n);
  if (lang == n) return false;
  // The language tag and the translated keyword are only stepped over; neither is returned.
  const std::size_t translated = ZeroAt(p, lang + 1, n);
  if (translated == n) return false;
  const std::uint8_t* body = p + translated + 1;
  const std::size_t bodyLen = n - translated - 1;
  // iTXt text, whether stored plainly or inflated, goes through FromBytes. tEXt and zTXt text is
  // read byte for byte as Latin-1.
  if (!compressed) {
    *text = FromBytes(body, static_cast<std::ptrdiff_t>(bodyLen));
    return true;
  }
  if (!InflateText(body, bodyLen, &inflated, budget)) return false;
  *text = FromBytes(inflated.data(), static_cast<std::ptrdiff_t>(inflated.size()));
  return true;
}

// iTXt text came from FromBytes, so it is re-encoded with ToUtf8. tEXt and zTXt text came from
// Latin1, so keeping each character's low byte restores the chunk's bytes; U+00E9 gives back 0xE9.
std::string XmpPacketBytes(const char* type, const std::wstring& text) {
  if (std::strcmp(type, "iTXt") == 0) return ToUtf8(text);
  // Each character is one of the chunk's bytes.
  std::string bytes;
  bytes.reserve(text.size());
  for (wchar_t c : text) bytes.push_back(static_cast<char>(c & 0xFF));
  return bytes;
}

namespace {

// A raw profile's text: a line with its type, a line with its length in
// bytes, then the bytes as hexadecimal digits over any number of lines.
bool RawProfile(const std::wstring& text, std::string* type, std::string* bytes) {
  // Blank lines before the type line are skipped.
  std::size_t at = text.find_first_not_of(L"\r\n");
  if (at == std::wstring::npos) return false;
  const std::size_t typeEnd = text.find(L'\n', at);
  if (typeEnd == std::wstring::npos) return false;
  type->clear();
  for (std::size_t i = at; i < typeEnd; ++i) {
    const wchar_t c = text[i];
    // Carriage returns and spaces are dropped from the type, and the rest is lowercased, so "
    // EXIF\r" becomes "exif".
    if (c == L'\r' || c == L' ') continue;
    // Characters above 0x7E fail. So does a type that is still going after 17 characters have been
    // kept.
    if (c > 0x7E || type->size() > 16) return false;
    type->push_back(static_cast<char>(platform::AsciiLower(c)));
  }
  const std::size_t lengthEnd = text.find(L'\n', typeEnd + 1);
  if (lengthEnd == std::wstring::npos) return false;
  std::int64_t length = 0;
  // The bounds passed are 1 and half the text's length, since each byte takes two hex digits.
  if (!ParseInt(text.substr(typeEnd + 1, lengthEnd - typeEnd - 1), 1,
                static_cast<std::int64_t>(text.size() / 2), &length)) {
    return false;
  }
  bytes->clear();
  bytes->reserve(static_cast<std::size_t>(length));
  // high holds the first digit of a pair until its second arrives; -1 means no digit is pending.
  int high = -1;
  for (std::size_t i = lengthEnd + 1;
       i < text.size() && bytes->size() < static_cast<std::size_t>(length); ++i) {
    const wchar_t c = text[i];
    int v = -1;
    if (c >= L'0' && c <= L'9') v = c - L'0';
    if (c >= L'a' && c <= L'f') v = c - L'a' + 10;
    if (c >= L'A' && c <= L'F') v = c - L'A' + 10;
    if (v < 0) {
      // Newlines, carriage returns and spaces are skipped anywhere, even between the two digits of
      // a pair. Any other non-hex character fails the whole profile.
      if (c == L'\n' || c == L'\r' || c == L' ') continue;
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      // The first digit is the high nibble: "4D" gives 4 << 4 | 13, which is 0x4D.
      bytes->push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // Reading stops once length bytes are collected, and trailing text is ignored. Too few digits
  // fail. An unpaired last digit is dropped.
  return bytes->size() == static_cast<std::size_t>(length);
}

// A raw IPTC or Photoshop profile, listed like a JPEG's APP13 block: either
// Photoshop resources ("8BIM" records) or a bare IPTC record.
void RawPhotoshop(MetaDoc* doc, const std::string& blob) {
  // A blob that starts with "8BIM" is read as Photoshop resources. Anything else, including a blob
  // shorter than four bytes, is tried as a bare IPTC record. Fields from either take the "raw:"
  // key prefix.
  const auto* p = reinterpret_cast<const std::uint8_t*>(blob.data());
  if (blob.compare(0, 4, "8BIM") == 0) {
    if (auto irb = img::ParsePhotoshopResources(p, blob.size())) {
      Walk(irb.get(), L"/app13/irb", doc, L"raw:", false, 0);
    }
  } else if (auto iptc = img::ParseIptc(p, blob.size())) {
    Walk(iptc.get(), L"/app13/irb/8bimiptc/iptc", doc, L"raw:", false, 0);
  }
}

void ParsePngFields(MetaDoc* doc) {
  const std::vector<std::uint8_t>& b = doc->bytes;
  std::vector<Chunk> chunks;
  // When the chunks can't be listed, the document stays not editable and only the note explains
  // why.
  if (b.size() < 20 || !ParsePng(b, &chunks)) {
    doc->note = L"This PNG file is damaged; its fields can't be listed.";
    return;
  }
  doc->editable = true;
  // One budget is shared by all the file's text chunks in chunk order. Four chunks that each
  // inflate to 16 MiB use it all, and a fifth compressed chunk then fails and is listed as
  // unreadable.
  std::size_t budget = kMaxInflatedPerFile;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const std::uint8_t* p = b.data() + c.dataOffset;
    const std::size_t n = static_cast<std::size_t>(c.length);
    const std::string type = c.type;
    // IHDR starts with the width and height as big-endian 32-bit values.
    if (type == "IHDR" && n > 12) {
      AddInfo(doc, L"Dimensions",
              std::to_wstring(img::ByteReader::Be32(p)) + L" \u00D7 " +
                  std::to_wstring(img::ByteReader::Be32(p + 4)) + L" pixels");
    } else if (IsTextChunk(c.type)) {
      MetaField f = ChunkField(i);
      f.group = L"PNG text";
      f.varType = img::kVtLpwstr;
      f.removable = true;
      std::wstring keyword, text;
      // A chunk that can't be read is still listed, by its byte count, and stays removable.
      if (!ReadTextChunk(c.type, p, n, &keyword, &text, &budget)) {
        f.label = L"(unreadable text chunk)";
        f.value = L"(" + std::to_wstring(n) + L" bytes)";
      } else if (keyword == kXmpKeyword) {
        // The packet's properties are edited and removed one by one, which
        // rewrites the packet; the extension it names is listed view only.
        const std::size_t first = doc->fields.size();
        FieldsFromBlobs(doc, std::string(), XmpPacketBytes(c.type, text), L"xmp:", true);
        // Every field the packet produced points back to chunk i, so an edit or removal reaches
        // that chunk.
        for (std::size_t k = first; k < doc->fields.size(); ++k) {
          MetaField& g = doc->fields[k];
          g.blockIndex = static_cast<std::int32_t>(i);
          const bool packet = StartsWith(g.key, L"xmp:/xmp/");
          g.removable = packet;
          g.editable = g.editable && packet;
        }
        f.group = L"XMP";
        f.label = L"XMP packet";
        // The chunk's own entry shows the packet's length in characters, not bytes.
        f.value = L"(" + std::to_wstring(text.size()) + L" characters)";
      } else {
        f.label = keyword;
        f.value = text;
        // Plain text fields can have their value edited and their keyword renamed.
        f.editable = true;
        f.renamable = true;
        // Other programs keep EXIF and XMP as hex dumps in text: listed like
        // the blocks they carry, view only, beside the text itself.
        std::string profile, blob;
        // Only the exif, xmp, iptc and 8bim profile types are listed as blocks. The text field
        // itself is pushed in every case.
        if (StartsWith(keyword, L"Raw profile type ") && RawProfile(text, &profile, &blob)) {
          if (profile == "exif") FieldsFromBlobs(doc, blob, std::string(), L"raw:", false);
          if (profile == "xmp") FieldsFromBlobs(doc, std::string(), blob, L"raw:", false);
          if (profile == "iptc" || profile == "8bim") RawPhotoshop(doc, blob);
        }
      }
      Finish(&f);
      doc->fields.push_back(std::move(f));
    } else if (type == "eXIf") {
      const std::size_t first = doc->fields.size();
      // The chunk's bytes are copied into a string as the EXIF blob, and each field this produces
      // is tagged with chunk i.
      FieldsFromBlobs(doc, std::string(reinterpret_cast<const char*>(p), n), std::string(),
                      L"exif:", true);
      for (std::size_t k = first; k < doc->fields.size(); ++k) {
        doc->fields[k].blockIndex = static_cast<std::int32_t>(i);
      }
    } else if (type == "tIME" && n > 6) {
      // tIME is a big-endian 16-bit year, then one byte each for month, day, hour, minute and
      // second. None of them is range-checked before printing.
      MetaField f = ChunkField(i);
      f.group = L"Technical";
      f.label = L"Last modified (tIME)";
      wchar_t buf[64];
      // The longest possible text is 25 characters: a five-digit year and five three-digit bytes
      // with their separators. It fits the 64-character buffer.
      std::swprintf(buf, 64, L"%04u-%02u-%02u %02u:%02u:%02u",
                    static_cast<unsigned>(img::ByteReader::Be16(p)), static_cast<unsigned>(p[2]),
                    static_cast<unsigned>(p[3]), static_cast<unsigned>(p[4]),
                    static_cast<unsigned>(p[5]), static_cast<unsigned>(p[6]));
      f.value = buf;
      f.removable = true;
      Finish(&f);
      doc->fields.push_back(std::move(f));
    } else if (type == "pHYs" && n > 8) {
      // Resolution gets a fixed key with no block index and is neither editable nor removable.
      MetaField f;
      f.key = L"tech:pHYs";
      f.group = L"Technical";
      f.label = L"Resolution";
      // The values are pixels per unit. Unit 1 is the metre, so multiplying by 0.0254 gives dots
      // per inch: 2835 becomes 72.009, printed as "72". Any other unit shows the bare ratio.
      const std::uint32_t x = img::ByteReader::Be32(p), y = img::ByteReader::Be32(p + 4);
      wchar_t buf[96];
      if (p[8] == 1) {
        std::swprintf(buf, 96, L"%.0f \u00D7 %.0f dpi", x * 0.0254, y * 0.0254);
      } else {
        std::swprintf(buf, 96, L"%lu : %lu (aspect only)", static_cast<unsigned long>(x),
                      static_cast<unsigned long>(y));
      }
      f.value = buf;
      Finish(&f);
      doc->fields.push_back(std::move(f));
    } else if (type == "iCCP" && n > 2) {
      MetaField f;
      f.key = L"tech:iCCP";
      f.group = L"Technical";
      f.label = L"Colour profile";
      // Only the profile's name, the bytes before the first zero, is shown. The compressed profile
      // itself is not read.
      f.value = Latin1(p, ZeroAt(p, 0, n));
      Finish(&f);
      doc->fields.push_back(std::move(f));
    }
  }
}

void ParseGifFields(MetaDoc* doc) {
  const std::size_t first = doc->fields.size();
  // The generic walk runs first. The loops below correct its dimensions and drop its comment
  // copies.
  WalkImage(doc->bytes, doc, L"", false, true);
  // The picture is the logical screen, as the viewer shows it; the first
  // frame's size stands in only when the screen gives none.
  const std::vector<std::uint8_t>& b = doc->bytes;
  // The logical screen's width and height are little-endian at offsets 6 and 8, after the six-byte
  // signature. A file shorter than 10 bytes gives zeros, and the loop below then changes nothing.
  const unsigned screenW = b.size() >= 10 ? img::ByteReader::Le16(b.data() + 6) : 0;
  const unsigned screenH = b.size() >= 10 ? img::ByteReader::Le16(b.data() + 8) : 0;
  for (std::size_t i = first; i < doc->fields.size() && screenW && screenH; ++i) {
    MetaField& f = doc->fields[i];
    if (f.key != L"file:Dimensions") continue;
    f.value = f.loadedValue =
        std::to_wstring(screenW) + L" \u00D7 " + std::to_wstring(screenH) + L" pixels";
  }
  // Comments are listed from the file's own blocks below, where they can be
  // edited; the reader's copies of them ("/commentext/", "/[1]commentext/"
  // and so on) are left out.
  for (std::size_t i = doc->fields.size(); i > first; --i) {
    // Walking backwards keeps the indices of fields not yet visited valid after each erase. Fields
    // added before first are never touched.
    if (doc->fields[i - 1].key.find(L"commentext/") != std::wstring::npos) {
      doc->fields.erase(doc->fields.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
  std::vector<GifBlock> blocks;
  std::uint64_t firstBlock = 0, trailer = 0;
  // On failure the walked fields remain listed; only editing the comments is unavailable.
  if (!ParseGif(doc->bytes, &blocks, &firstBlock, &trailer)) {
    doc->note = L"This GIF file has an unusual structure; its comment can't be edited.";
    return;
  }
  doc->editable = true;
  // Keys and blockIndex use the index among all blocks, not a count of comments, so they stay tied
  // to that block.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].isComment) continue;
    MetaField f;
    f.key = L"gif:" + Num(static_cast<std::int64_t>(i));
    f.group = L"Comment";
    f.label = L"Comment";
    f.varType = img::kVtLpwstr;
    f.value = FromBytes(blocks[i].text.data(), static_cast<std::ptrdiff_t>(blocks[i].text.size()));
    f.blockIndex = static_cast<std::int32_t>(i);
    f.editable = true;
    f.removable = true;
    Finish(&f);
    doc->fields.push_back(std::move(f));
  }
}

void ParseWebpFields(MetaDoc* doc) {
  const std::vector<std::uint8_t>& b = doc->bytes;
  int w = 0, h = 0;
  // libwebp reports the canvas size. It returns zero when it can't, and no dimensions are added.
  if (WebPGetInfo(b.data(), b.size(), &w, &h)) {
    AddInfo(doc, L"Dimensions", std::to_wstring(w) + L" \u00D7 " + std::to_wstring(h) + L" pixels");
  }
  std::vector<RiffChunk> chunks;
  if (b.size() < 20 || !At(b, 0, "RIFF") || !At(b, 8, "WEBP") || !ParseWebp(b, &chunks)) {
    doc->note = L"This WebP file has an unusual structure; its fields can't be edited.";
    return;
  }
  std::vector<std::uint8_t> exif, xmp;
  WebpBlobs(b, chunks, &exif, &xmp);
  const std::size_t first = doc->fields.size();
  // When FieldsFromBlobs returns false, every field it added is made view only and the note
  // explains why.
  if (FieldsFromBlobs(doc, std::string(exif.begin(), exif.end()),
                      std::string(xmp.begin(), xmp.end()), L"", true)) {
    doc->editable = true;
    return;
  }
  for (std::size_t i = first; i < doc->fields.size(); ++i) {
    doc->fields[i].editable = false;
    doc->fields[i].removable = false;
  }
  doc->note = L"The metadata in this WebP file is too large to edit here.";
}

#ifdef NORVANE_HAVE_AVIF
// Lets Owned destroy the decoder with avifDecoderDestroy; a null pointer means none was created.
struct AvifDecoderTraits {
  using Type = avifDecoder*;
  static avifDecoder* Invalid() { return nullptr; }
  static void Release(avifDecoder* d) { avifDecoderDestroy(d); }
};
#endif

void ParseAvifFields(MetaDoc* doc) {
#ifdef NORVANE_HAVE_AVIF
  Owned<AvifDecoderTraits> decoder(avifDecoderCreate());
  // Strict checks are off so that files which bend the specification still parse.
  if (decoder) decoder.get()->strictFlags = AVIF_STRICT_DISABLED;
  // avifDecoderParse reads the container and fills the image's size, depth, EXIF and XMP without
  // decoding pixels.
  if (decoder &&
      avifDecoderSetIOMemory(decoder.get(), doc->bytes.data(), doc->bytes.size()) ==
          AVIF_RESULT_OK &&
      avifDecoderParse(decoder.get()) == AVIF_RESULT_OK && decoder.get()->image) {
    const avifImage* im = decoder.get()->image;
    AddInfo(doc, L"Dimensions",
            std::to_wstring(im->width) + L" \u00D7 " + std::to_wstring(im->height) + L" pixels, " +
                std::to_wstring(im->depth) + L"-bit");
    FieldsFromBlobs(doc, std::string(reinterpret_cast<const char*>(im->exif.data), im->exif.size),
                    std::string(reinterpret_cast<const char*>(im->xmp.data), im->xmp.size), L"",
                    false);
  }
#endif
  // The note is set whether or not parsing succeeded, and also in builds without AVIF support.
  doc->note = L"AVIF files are view only. Use Save as to convert to JPEG or PNG, then edit that.";
}

// A camera raw file: known by its name (with a raw container's structure) or
// by its bytes alone, as the viewer knows it.
bool IsRaw(const MetaDoc& doc) {
  // A raw container's structure is always required. A raw extension or a raw signature must then
  // confirm it.
  const std::vector<std::uint8_t>& b = doc.bytes;
  if (img::SniffRawContainer(b.data(), b.size()) == img::RawContainer::None) return false;
  return IsRawExtension(platform::ExtensionPart(platform::FileNamePart(doc.path))) ||
         img::IsRawBySignature(b.data(), b.size());
}

std::wstring SizeText(std::uint32_t w, std::uint32_t h) {
  return std::to_wstring(w) + L" \u00D7 " + std::to_wstring(h) + L" pixels";
}

// View only: the sensor's size, the preview's, and the TIFF directories of a
// TIFF-based raw file (the ORF and RW2 headers read as TIFF's); a RAF lists
// the metadata of its JPEG. Nothing is written back into a raw file.
void ParseRawFields(MetaDoc* doc) {
  doc->format = L"Camera raw";
  const std::vector<std::uint8_t>& b = doc->bytes;
  img::RawPreviews previews;
  img::FindRawPreviews(b.data(), b.size(), &previews);
  // Dimensions are listed only when the sensor reports both sizes.
  if (previews.sensorWidth && previews.sensorHeight) {
    AddInfo(doc, L"Dimensions", SizeText(previews.sensorWidth, previews.sensorHeight));
  }
  if (!previews.jpegs.empty()) {
    AddInfo(doc, L"Embedded preview",
            SizeText(previews.jpegs.front().width, previews.jpegs.front().height));
  }
  const std::size_t first = doc->fields.size();
  switch (img::SniffRawContainer(b.data(), b.size())) {
    case img::RawContainer::Tiff: {
      bool be = false;
      std::uint32_t ifd0 = 0;
      img::RawTiffHeader(b.data(), b.size(), &be, &ifd0);
      // The magic number at offset 2 is read in the header's byte order. When it is not 42, a copy
      // of the whole file is patched to 42 so that it walks as a TIFF, and the file's own bytes
      // are left unchanged.
      if (img::Load16(b.data() + 2, be) == 42) {
        WalkImage(b, doc, L"", false, false);
      } else {
        // The same directories behind another magic number.
        std::vector<std::uint8_t> tiff(b);
        img::Store16(tiff.data() + 2, 42, be);
        WalkImage(tiff, doc, L"", false, false);
      }
      break;
    }
    case img::RawContainer::Raf:
      // The header's JPEG carries the camera's EXIF.
      if (b.size() >= 92) {
        // The big-endian offset and length of the embedded JPEG sit at 84 and 88. The checks keep
        // off + len inside the file without computing a sum that could overflow.
        const std::uint64_t off = img::ByteReader::Be32(b.data() + 84);
        const std::uint64_t len = img::ByteReader::Be32(b.data() + 88);
        if (len && off <= b.size() && len <= b.size() - off) {
          const auto from = b.begin() + static_cast<std::ptrdiff_t>(off);
          WalkImage(std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(len)), doc,
                    L"", false, false);
        }
      }
      break;
    default:
      break;
  }
  // Whatever the walks produced, every field of a raw file ends up view only.
  for (std::size_t i = first; i < doc->fields.size(); ++i) {
    doc->fields[i].editable = false;
    doc->fields[i].removable = false;
  }
  doc->note = L"The fields of this camera raw file can't be edited here.";
}

const wchar_t* FormatName(img::Container c) {
  switch (c) {
    case img::Container::Jpeg:
      return L"JPEG";
    case img::Container::Png:
      return L"PNG";
    case img::Container::Tiff:
      return L"TIFF";
    case img::Container::Gif:
      return L"GIF";
    case img::Container::Bmp:
      return L"BMP";
    case img::Container::Ico:
      return L"ICO";
    default:
      return L"image";
  }
}

}  // namespace

// The read is capped at platform::kMaxFileBytes and also returns the file's time.
bool ReadWhole(const std::wstring& path, std::vector<std::uint8_t>* bytes,
               std::uint64_t* fileTime) {
  bytes->clear();
  return platform::ReadWholeFile(path, bytes, platform::kMaxFileBytes, fileTime) ==
         platform::ReadResult::Ok;
}

void ParseBytes(MetaDoc* doc) {
  const std::vector<std::uint8_t>& b = doc->bytes;
  // The raw test comes first, so a TIFF-based raw file is not handled as a plain TIFF.
  if (IsRaw(*doc)) {
    ParseRawFields(doc);
    return;
  }
  switch (Recognise(b)) {
    case Kind::Jpeg:
      doc->format = L"JPEG";
      // A JPEG is marked editable before its walk, whatever the walk finds.
      doc->editable = true;
      WalkImage(b, doc, L"", true, true);
      return;
    case Kind::Tiff: {
      doc->format = L"TIFF";
      const std::size_t first = doc->fields.size();
      // The TIFF is editable only when the walker also reads it as a TIFF container; otherwise its
      // fields are made view only.
      if (WalkImage(b, doc, L"", true, true) == img::Container::Tiff) {
        doc->editable = true;
        doc->note =
            L"Saving rewrites a TIFF file: the pixels stay identical, the internal layout may "
            L"change.";
        return;
      }
      for (std::size_t i = first; i < doc->fields.size(); ++i) {
        doc->fields[i].editable = false;
        doc->fields[i].removable = false;
      }
      doc->note = L"The fields of this TIFF file can't be edited here.";
      return;
    }
    case Kind::Png:
      doc->format = L"PNG";
      ParsePngFields(doc);
      return;
    case Kind::Gif:
      doc->format = L"GIF";
      ParseGifFields(doc);
      return;
    case Kind::Webp:
      doc->format = L"WebP";
      ParseWebpFields(doc);
      return;
    case Kind::Avif:
      doc->format = L"AVIF";
      ParseAvifFields(doc);
      return;
    case Kind::Other:
      break;
  }
  // Files no signature matched take their format name from whatever container the walker found.
  const img::Container c = WalkImage(b, doc, L"", false, true);
  doc->format = FormatName(c);
  if (c == img::Container::Unknown) {
    doc->note = L"The fields of this file can't be listed.";
  } else {
    doc->note = doc->format +
                L" files are view only for now. Use Save as to convert to JPEG or PNG, then edit "
                L"that.";
  }
}

}  // namespace meta::detail

namespace meta {

bool meta_load(const std::wstring& path, MetaDoc* doc) {
  *doc = MetaDoc();
  doc->path = path;
  if (!detail::ReadWhole(path, &doc->bytes, &doc->fileTime)) {
    // The bytes are cleared again, so a failed read leaves none behind whatever the read wrote.
    doc->bytes.clear();
    doc->note = detail::kUnreadable;
    return false;
  }
  // File facts are added before the contents are parsed, so they come first in the list.
  detail::AddInfo(doc, L"Name", platform::FileNamePart(path));
  detail::AddInfo(doc, L"Folder", platform::FolderPart(path));
  detail::AddInfo(doc, L"Size", platform::FormatByteSize(doc->bytes.size()));
  platform::LocalTime t;
  // The modified time is listed only when it converts to local time.
  if (platform::FileTimeToLocal(doc->fileTime, &t)) {
    wchar_t buf[64];
    std::swprintf(buf, 64, L"%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    detail::AddInfo(doc, L"Modified", buf);
  }
  detail::ParseBytes(doc);
  // Any file that could be read returns true, even one whose format wasn't recognised. The note
  // tells the outcome.
  return true;
}

}  // namespace meta
