// Saving a document's metadata: the format's rewriter, the checks on the new
// bytes, and the replace through a temporary file that happens only when
// the file is still the one that was loaded. Any failure leaves the file as
// it was.
#include <memory>
#include <utility>

#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/platform.h"

namespace meta::detail {

namespace {

const wchar_t kMsgChanged[] =
    L"The file has changed on disk since it was opened here. Close this window and open it "
    L"again.";
const wchar_t kMsgNotEditable[] = L"This file type can't be edited here.";
const wchar_t kMsgUnusualJpeg[] =
    L"This JPEG file has an unusual structure and can't be rewritten safely.";
const wchar_t kMsgWrite[] =
    L"The file could not be written. It may be read-only or in use by another program.";
const wchar_t kMsgFallback[] = L"The changes could not be saved.";

}  // namespace

bool WriteAtomic(const std::wstring& path, const std::vector<std::uint8_t>& content,
                 std::wstring* err, const platform::FileStamp* expected) {
  std::wstring kept;
  switch (platform::WriteAtomically(path, content.data(), content.size(), &kept, expected)) {
    case platform::AtomicResult::Ok:
      return true;
    case platform::AtomicResult::Changed:
      *err = kMsgChanged;
      return false;
    case platform::AtomicResult::KeptAside:
      *err = platform::KeptAsideMessage(kept);
      return false;
    default:
      *err = kMsgWrite;
      return false;
  }
}

namespace {

// The whole save; the first failing step sets the message.
bool Save(const MetaDoc& doc, std::wstring* err) {
  // The file as it is now: it must still be the one loaded, and it must
  // still be this one when the new content takes its place.
  const platform::FileStamp stamp = platform::StampOf(doc.path);
  {
    std::vector<std::uint8_t> now;
    std::uint64_t time = 0;
    if (!ReadWhole(doc.path, &now, &time) || now.size() != doc.bytes.size() ||
        time != doc.fileTime || !stamp.known || stamp.size != now.size() || stamp.time != time) {
      *err = kMsgChanged;
      return false;
    }
  }
  if (!doc.editable) {
    *err = kMsgNotEditable;
    return false;
  }
  std::vector<std::uint8_t> out;
  if (doc.format == L"JPEG") {
    // A file the splice cannot take (no scan, for example) is refused before
    // any of its metadata is prepared.
    std::vector<Seg> segs;
    std::uint64_t scan = 0;
    if (!ParseJpeg(doc.bytes, &segs, &scan)) {
      *err = kMsgUnusualJpeg;
      return false;
    }
    std::vector<std::vector<std::uint8_t>> segments;
    if (AnyMetaKept(doc) && !EditJpegMeta(doc.bytes, doc, L"", &segments, err)) return false;
    if (!SpliceJpeg(doc.bytes, segments, &out)) {
      *err = kMsgUnusualJpeg;
      return false;
    }
  } else if (doc.format == L"GIF") {
    if (!SaveGif(doc, &out, err)) return false;
  } else if (doc.format == L"PNG") {
    if (!SavePng(doc, &out, err)) return false;
  } else if (doc.format == L"WebP") {
    if (!SaveWebp(doc, &out, err)) return false;
  } else if (doc.format == L"TIFF") {
    if (!SaveTiff(doc, &out, err)) return false;
  } else {
    *err = kMsgNotEditable;
    return false;
  }
  if (!CheckRemoved(doc, &out, err)) return false;
  const bool same = doc.format == L"GIF"    ? SameGif(doc.bytes, out)
                    : doc.format == L"WebP" ? SameWebp(doc.bytes, out)
                    : doc.format == L"TIFF" ? SameTiff(doc.bytes, out)
                    : doc.format == L"PNG"  ? SamePng(doc.bytes, out)
                                            : SamePicture(doc.bytes, out);
  if (!same) {
    // The other formats' checks hold a picture that decodes, or none.
    *err = doc.format == L"JPEG" ? PictureCheckFailure(doc.bytes) : kMsgSafety;
    return false;
  }
  return WriteAtomic(doc.path, out, err, &stamp);
}

}  // namespace

}  // namespace meta::detail

namespace meta {

bool meta_save(const MetaDoc& doc, wchar_t* err, std::int32_t errLen) {
  std::wstring message;
  bool ok = false;
  try {
    ok = detail::Save(doc, &message);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return true;
  if (message.empty()) message = detail::kMsgFallback;
  if (err && errLen > 0) {
    platform::WriteMessage(err, static_cast<std::size_t>(errLen), message);
  }
  return false;
}

}  // namespace meta
