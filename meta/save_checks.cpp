// The checks that run on a save's new bytes before anything is written: the
// fields the user removed really gone, and the picture decoding to exactly
// the same pixels (two decodes side by side, band by band).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "meta/entry.h"
#include "meta/meta_internal.h"
#include "platform/platform.h"

namespace meta::detail {

namespace {

const wchar_t kMsgNotRemoved[] =
    L"\u201C%ls\u201D could not be removed from this file, so "
    L"nothing was saved.";
const wchar_t kMsgNotWritten[] =
    L"\u201C%ls\u201D could not be written to this file as typed, so nothing was saved.";

constexpr std::size_t kMaxSource = kMaxRewriteBytes;

bool RemovedQueryField(const MetaField& f) {
  return f.removed && !f.added && (StartsWith(f.key, L"/") || StartsWith(f.key, L"xmp:/"));
}

// An IPTC field of a JPEG or TIFF whose new value the save writes: the
// read-back must find exactly that value (or no field, for an empty one).
bool WrittenIptcField(const MetaDoc& doc, const MetaField& f) {
  if (doc.format != L"JPEG" && doc.format != L"TIFF") return false;
  if (f.removed || !(f.added ? !f.value.empty() : f.value != f.loadedValue)) return false;
  const img::IptcDatasetInfo* info = IptcDatasetFor(f.key);
  return info && info->form != img::IptcForm::Binary;
}

// An XMP property of a PNG whose new text the save writes: the read-back
// must find it with that text.
bool WrittenPngXmpField(const MetaDoc& doc, const MetaField& f) {
  return doc.format == L"PNG" && StartsWith(f.key, L"xmp:/xmp/") && !f.removed &&
         (f.added ? !f.value.empty() : f.value != f.loadedValue);
}

}  // namespace

bool CheckRemoved(const MetaDoc& doc, std::vector<std::uint8_t>* newBytes, std::wstring* err) {
  bool any = false;
  for (const MetaField& f : doc.fields) {
    any = any || RemovedQueryField(f) || WrittenIptcField(doc, f) || WrittenPngXmpField(doc, f);
  }
  if (!any) return true;
  // The new bytes are read as a file would be; they are lent to the scratch
  // document rather than copied, and handed back on every path.
  MetaDoc scratch;
  scratch.path = doc.path;
  scratch.bytes = std::move(*newBytes);
  struct GiveBack {
    MetaDoc* from;
    std::vector<std::uint8_t>* to;
    ~GiveBack() { *to = std::move(from->bytes); }
  } giveBack{&scratch, newBytes};
  ParseBytes(&scratch);

  for (const wchar_t* ending : {L"com/TextEntry", L"unknown/{}"}) {
    auto has = [&](const MetaField& f) {
      return StartsWith(f.key, L"/") && EndsWith(f.key, ending);
    };
    std::size_t kept = 0, found = 0;
    const MetaField* last = nullptr;
    for (const MetaField& f : doc.fields) {
      if (!has(f)) continue;
      if (!f.removed && (!f.added || !f.value.empty())) ++kept;
      if (f.removed && !f.added) last = &f;
    }
    for (const MetaField& f : scratch.fields) found += has(f) ? 1 : 0;
    if (last && found > kept) {
      *err = platform::FormatMessageText(kMsgNotRemoved, last->label);
      return false;
    }
  }
  for (const MetaField& f : doc.fields) {
    if (!WrittenIptcField(doc, f)) continue;
    std::wstring expected;
    if (!StoredText(f, f.value, &expected, nullptr)) expected = f.value;
    const MetaField* found = nullptr;
    for (const MetaField& g : scratch.fields) {
      if (g.key == f.key) found = &g;
    }
    const bool inPlace = expected.empty() ? found == nullptr : found && found->value == expected;
    if (!inPlace) {
      *err = platform::FormatMessageText(kMsgNotWritten, f.label);
      return false;
    }
  }
  for (const MetaField& f : doc.fields) {
    if (!WrittenPngXmpField(doc, f)) continue;
    const bool inPlace =
        std::any_of(scratch.fields.begin(), scratch.fields.end(),
                    [&](const MetaField& g) { return g.key == f.key && g.value == f.value; });
    if (!inPlace) {
      *err = platform::FormatMessageText(kMsgNotWritten, f.label);
      return false;
    }
  }
  for (const MetaField& f : doc.fields) {
    if (!RemovedQueryField(f) || EndsWith(f.key, L"com/TextEntry") ||
        EndsWith(f.key, L"unknown/{}")) {
      continue;
    }
    for (const MetaField& g : scratch.fields) {
      if (g.key == f.key) {
        *err = platform::FormatMessageText(kMsgNotRemoved, f.label);
        return false;
      }
    }
  }
  return true;
}

namespace {

// The first frame of a file as 32-bit straight BGRA rows, `width` × 4 bytes
// apart, into a buffer the call allocates (nothing when it fails).
struct Frame32 {
  std::unique_ptr<std::uint8_t[]> pixels;
  std::size_t size = 0;
  std::uint32_t width = 0, height = 0;
};

bool DecodeFirstFrame(const std::vector<std::uint8_t>& content, Frame32* out) {
  if (content.empty() || content.size() > kMaxSource) return false;
  std::unique_ptr<img::Decoder> decoder;
  std::unique_ptr<img::Frame> frame;
  if (img::Failed(img::CreateDecoderFromMemory(Borrow(content), &decoder)) || !decoder ||
      img::Failed(decoder->GetFrame(0, &frame)) || !frame) {
    return false;
  }
  const std::uint32_t w = frame->Width(), h = frame->Height();
  if (w == 0 || h == 0 || std::uint64_t{w} * h > img::kMaxPixels) return false;
  const std::size_t stride = std::size_t{w} * 4;
  // Left uninitialised: the decoder writes every byte, and filling a picture
  // of this size first would cost a pass of its own.
  std::unique_ptr<std::uint8_t[]> pixels(new (std::nothrow) std::uint8_t[stride * h]);
  if (!pixels ||
      img::Failed(frame->CopyPixels(img::PixelFormat::Bgra32, pixels.get(), stride, stride * h))) {
    return false;
  }
  out->pixels = std::move(pixels);
  out->size = stride * h;
  out->width = w;
  out->height = h;
  return true;
}

}  // namespace

bool RawPixels(const std::vector<std::uint8_t>& content, std::vector<std::uint8_t>* pixels,
               std::uint32_t* width, std::uint32_t* height) {
  Frame32 frame;
  if (!DecodeFirstFrame(content, &frame)) return false;
  try {
    pixels->assign(frame.pixels.get(), frame.pixels.get() + frame.size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  *width = frame.width;
  *height = frame.height;
  return true;
}

namespace {

// Rows compared at a time: small enough that neither side holds more than a
// megabyte or two, large enough that the two decoders rarely wait.
constexpr std::uint32_t kBandRows = 64;

struct Opened {
  std::unique_ptr<img::Decoder> decoder;
  std::unique_ptr<img::Frame> frame;
};

bool OpenFirstFrame(const std::vector<std::uint8_t>& content, Opened* out) {
  if (content.empty() || content.size() > kMaxSource) return false;
  if (img::Failed(img::CreateDecoderFromMemory(Borrow(content), &out->decoder)) || !out->decoder ||
      img::Failed(out->decoder->GetFrame(0, &out->frame)) || !out->frame) {
    return false;
  }
  const std::uint32_t w = out->frame->Width(), h = out->frame->Height();
  return w != 0 && h != 0 && std::uint64_t{w} * h <= img::kMaxPixels;
}

// Both pictures decode side by side, band by band; each pair of bands is
// compared as soon as both have arrived, and the first difference stops both.
// The meeting point is a plain mutex and condition variable: the library's
// barrier has been seen to miss a wake-up on some platforms, and a save that
// hangs is worse than one that is a little slower.
class Lockstep {
 public:
  explicit Lockstep(std::size_t rowBytes) : rowBytes_(rowBytes) {}

  // Hands over side i's band and waits for the other side's; false once the
  // pictures are known to differ.
  bool Arrive(int i, const std::uint8_t* rows, std::uint32_t first, std::uint32_t count,
              std::size_t stride) {
    std::unique_lock<std::mutex> lock(mutex_);
    band_[i] = {rows, first, count, stride};
    const std::uint64_t generation = generation_;
    if (++waiting_ >= parties_) {
      Complete();
    } else {
      wake_.wait(lock, [&] { return generation_ != generation; });
    }
    return same_;
  }

  // Side i has no more bands (or failed); a side still waiting is released.
  void Leave(int i, bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    band_[i] = {};
    failed_ = failed_ || failed;
    --parties_;
    if (parties_ > 0 && waiting_ >= parties_) Complete();
  }

  bool Same() {
    std::lock_guard<std::mutex> lock(mutex_);
    return same_ && !failed_;
  }

 private:
  struct Band {
    const std::uint8_t* rows = nullptr;
    std::uint32_t first = 0, count = 0;
    std::size_t stride = 0;
  };

  // Runs with the mutex held, once both bands (or one band and a departure)
  // are in.
  void Complete() {
    const Band& x = band_[0];
    const Band& y = band_[1];
    if (failed_ || !x.rows || !y.rows || x.first != y.first || x.count != y.count) {
      same_ = false;
    }
    for (std::uint32_t r = 0; same_ && r < x.count; ++r) {
      same_ = std::memcmp(x.rows + r * x.stride, y.rows + r * y.stride, rowBytes_) == 0;
    }
    waiting_ = 0;
    ++generation_;
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Band band_[2];
  const std::size_t rowBytes_;  // the same for both: the sizes were compared first
  int parties_ = 2;
  int waiting_ = 0;
  std::uint64_t generation_ = 0;
  bool same_ = true;
  bool failed_ = false;
};

bool SameInLockstep(Opened* a, Opened* b) {
  Lockstep shared(static_cast<std::size_t>(a->frame->Width()) * 4);
  auto side = [&shared](Opened* o, int i) {
    const img::HResult hr = o->frame->CopyPixelsInBands(
        img::PixelFormat::Bgra32, kBandRows,
        [&](const std::uint8_t* rows, std::uint32_t first, std::uint32_t count,
            std::size_t stride) { return shared.Arrive(i, rows, first, count, stride); });
    shared.Leave(i, img::Failed(hr));
  };
  std::thread other(side, b, 1);  // throws when no thread can be had
  side(a, 0);
  other.join();
  return shared.Same();
}

}  // namespace

bool SamePicture(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  Opened oa, ob;
  if (!OpenFirstFrame(a, &oa) || !OpenFirstFrame(b, &ob)) return false;
  if (oa.frame->Width() != ob.frame->Width() || oa.frame->Height() != ob.frame->Height()) {
    return false;
  }
  try {
    return SameInLockstep(&oa, &ob);
  } catch (const std::system_error&) {
  }
  // Without a second thread: both whole, one after the other.
  Frame32 fa, fb;
  return DecodeFirstFrame(a, &fa) && DecodeFirstFrame(b, &fb) && fa.size == fb.size &&
         std::memcmp(fa.pixels.get(), fb.pixels.get(), fa.size) == 0;
}

// Why the picture check failed: the old picture does not decode at all or
// is too large to check (no fault of the rewrite), or the new one differs.
const wchar_t* PictureCheckFailure(const std::vector<std::uint8_t>& old) {
  std::unique_ptr<img::Decoder> decoder;
  std::unique_ptr<img::Frame> frame;
  img::HResult hr = img::CreateDecoderFromMemory(Borrow(old), &decoder);
  if (img::Succeeded(hr) && decoder) hr = decoder->GetFrame(0, &frame);
  if (hr == img::kOutOfMemory) return kMsgTooLarge;
  if (img::Failed(hr) || !frame) return kMsgUndecodable;
  return kMsgSafety;
}

}  // namespace meta::detail
