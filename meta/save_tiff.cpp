// Rewriting a TIFF file's metadata. The imaging component lays the edits
// over the file's own bytes and never touches its image data; the picture
// check proves that every page keeps its decoding entries and image bytes,
// and that the first page still decodes as the viewer decodes it.
#include <memory>

#include "meta/meta_internal.h"

namespace meta::detail {

namespace {

const wchar_t kMsgRead[] = L"The file could not be read.";
const wchar_t kMsgOpen[] =
    L"The structure of this TIFF file could not be read, so it can't be rewritten.";
const wchar_t kMsgUnusual[] =
    L"This TIFF file has an unusual structure and can't be rewritten safely.";
const wchar_t kMsgRewrite[] = L"The TIFF file could not be rewritten.";

// Whether the first page decodes, band by band, as the viewer decodes it.
bool FirstPageDecodes(const std::vector<std::uint8_t>& content) {
  std::unique_ptr<img::Decoder> decoder;
  std::unique_ptr<img::Frame> frame;
  if (img::Failed(img::CreateDecoderFromMemory(Borrow(content), &decoder)) || !decoder ||
      img::Failed(decoder->GetFrame(0, &frame)) || !frame) {
    return false;
  }
  return img::Succeeded(frame->CopyPixelsInBands(
      img::PixelFormat::Bgra32, 64,
      [](const std::uint8_t*, std::uint32_t, std::uint32_t, std::size_t) { return true; }));
}

}  // namespace

bool SaveTiff(const MetaDoc& doc, std::vector<std::uint8_t>* out, std::wstring* err) {
  out->clear();
  if (doc.bytes.empty() || doc.bytes.size() > kMaxRewriteBytes) {
    *err = kMsgRead;
    return false;
  }
  img::TiffRewriter rewriter;
  img::MetadataQueryWriter* writer = nullptr;
  const img::HResult opened = rewriter.Open(Borrow(doc.bytes));
  if (opened == img::kOutOfMemory) {
    *err = kMsgNoMemory;
    return false;
  }
  if (img::Failed(opened) || !(writer = rewriter.GetMetadataQueryWriter())) {
    *err = kMsgOpen;
    return false;
  }
  if (!ApplyEdits(writer, doc, L"", err)) return false;
  const img::HResult hr = rewriter.Commit(out);
  if (img::Failed(hr) || out->empty()) {
    out->clear();
    *err = hr == img::kOutOfMemory                 ? kMsgNoMemory
           : hr == img::kErrUnsupportedPixelFormat ? kMsgUnusual
                                                   : kMsgRewrite;
    return false;
  }
  return true;
}

bool SameTiff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() > kMaxRewriteBytes || b.size() > kMaxRewriteBytes) return false;
  if (!img::SameTiffPages(Borrow(a), Borrow(b))) return false;
  // Equal image bytes and decoding entries make equal pictures; the new
  // first page must still decode wherever the old one did.
  return FirstPageDecodes(b) || !FirstPageDecodes(a);
}

}  // namespace meta::detail
