// Camera raw files open as the JPEG preview their camera embedded: the
// largest one, turned by the raw file's orientation; without a usable
// preview, with the usual message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/decode_internal.h"
#include "imaging/pixels/raw_preview.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Fixture;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t Px(const Picture* p, int x, int y) {
  const std::uint8_t* q = p->bits + (static_cast<std::size_t>(y) * p->width + x) * 4;
  return (static_cast<std::uint32_t>(q[2]) << 16) | (q[1] << 8) | q[0];
}

// The nearest of the four quadrant colours of the fixtures' previews.
char Colour(std::uint32_t rgb) {
  const struct {
    char name;
    int r, g, b;
  } kColours[] = {{'R', 255, 0, 0}, {'G', 0, 255, 0}, {'B', 0, 0, 255}, {'W', 255, 255, 255}};
  char best = '?';
  int bestD = 1 << 30;
  for (const auto& c : kColours) {
    const int dr = static_cast<int>(rgb >> 16 & 255) - c.r,
              dg = static_cast<int>(rgb >> 8 & 255) - c.g, db = static_cast<int>(rgb & 255) - c.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestD) bestD = d, best = c.name;
  }
  return bestD < 60 * 60 ? best : '?';
}

// The colours at the centres of the four quadrants: top left, top right,
// bottom left, bottom right.
std::string Quadrants(const Picture* p) {
  const int w = p->width, h = p->height;
  return {Colour(Px(p, w / 4, h / 4)), Colour(Px(p, 3 * w / 4, h / 4)),
          Colour(Px(p, w / 4, 3 * h / 4)), Colour(Px(p, 3 * w / 4, 3 * h / 4))};
}

TEST(RawLoad, FixturesShowTheirLargestPreviewTurnedByTheRawOrientation) {
  const struct {
    const char* file;
    int w, h;
    const char* quadrants;  // RGBW is upright
  } cases[] = {
      // Orientation 6 of the raw file wins over the preview's own 3.
      {"raw_dng.dng", 64, 96, "BRWG"},
      {"raw_nef.nef", 60, 80, "GWRB"},  // 8: a quarter counter-clockwise
      {"raw_cr2.cr2", 72, 48, "RGBW"},
      {"raw_orf.orf", 56, 40, "RGBW"},
      {"raw_rw2.rw2", 40, 30, "WBGR"},  // 3: half round
      {"raw_raf.raf", 36, 48, "BRWG"},  // no raw orientation: the JPEG's own 6
      {"raw_cr3.cr3", 48, 64, "GWRB"},  // CMT1's 8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    wchar_t err[256] = L"left over";
    PicturePtr p(picture_load(Fixture(c.file).c_str(), err, 256));
    ASSERT_TRUE(p) << platform::WideToUtf8(err);
    EXPECT_EQ(std::wstring(err), L"");
    EXPECT_TRUE(picture_embedded_preview(p.get()));
    EXPECT_EQ(picture_width(p.get()), c.w);
    EXPECT_EQ(picture_height(p.get()), c.h);
    EXPECT_EQ(Quadrants(p.get()), c.quadrants);
  }
  // An ordinary JPEG is no preview.
  PicturePtr jpeg(picture_load(Fixture("jpeg_quad.jpg").c_str(), nullptr, 0));
  ASSERT_TRUE(jpeg);
  EXPECT_FALSE(picture_embedded_preview(jpeg.get()));
}

// A copy of a fixture under another name in a scratch folder.
std::wstring CopyAs(const std::string& fixture, const std::string& name,
                    const Bytes* bytes = nullptr) {
  const std::wstring path = ScratchDir("raw_" + name) + L"/" + platform::Utf8ToWide(name);
  WriteBytes(path, bytes ? *bytes : ReadBytes(Fixture(fixture)));
  return path;
}

TEST(RawLoad, RawFilesAreKnownByNameOrBySignature) {
  const struct {
    const char* fixture;
    const char* name;
    bool preview;
  } cases[] = {
      // A NEF looks like a TIFF: under a .tif name it is one (its thumbnail).
      {"raw_nef.nef", "shot.NEF", true},
      {"raw_nef.nef", "shot.tif", false},
      // DNG and CR2 say what they are, whatever the name.
      {"raw_dng.dng", "shot.tif", true},
      {"raw_cr2.cr2", "shot.jpg", true},
      // A JPEG named .nef is still a JPEG.
      {"jpeg_quad.jpg", "shot.nef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = CopyAs(c.fixture, c.name);
    wchar_t err[256] = L"";
    PicturePtr p(picture_load(path.c_str(), err, 256));
    ASSERT_TRUE(p) << platform::WideToUtf8(err);
    EXPECT_EQ(picture_embedded_preview(p.get()), c.preview);
  }
}

TEST(RawLoad, RawWithoutUsablePreviewGetsTheUsualMessage) {
  const std::wstring kGeneric = L"Couldn\u2019t read \u201Craw_nopreview.nef\u201D as an image.";
  wchar_t err[256] = L"";
  PicturePtr p(picture_load(Fixture("raw_nopreview.nef").c_str(), err, 256));
  EXPECT_FALSE(p);
  EXPECT_EQ(std::wstring(err), kGeneric);

  // Damage of every kind, by name a NEF: never a crash; a failure is the
  // generic message.
  const Bytes nef = ReadBytes(Fixture("raw_nef.nef"));
  const Bytes dng = ReadBytes(Fixture("raw_dng.dng"));
  std::vector<std::pair<std::string, Bytes>> damaged;
  for (std::size_t n = 0; n < nef.size(); n += 9) {
    damaged.push_back({"cut at " + std::to_string(n), Bytes(nef.begin(), nef.begin() + n)});
  }
  for (std::size_t n = 0; n < dng.size(); n += 11) {
    damaged.push_back({"dng cut at " + std::to_string(n), Bytes(dng.begin(), dng.begin() + n)});
  }
  // Each preview's bytes overwritten with noise in turn.
  img::RawPreviews previews;
  ASSERT_TRUE(img::FindRawPreviews(nef.data(), nef.size(), &previews));
  for (const img::RawJpeg& j : previews.jpegs) {
    Bytes b = nef;
    for (std::size_t k = j.offset + 40; k < j.offset + j.length; ++k)
      b[k] = static_cast<std::uint8_t>(k * 7);
    damaged.push_back({"noise in a preview", b});
  }
  const std::wstring dir = ScratchDir("raw_damaged");
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    const std::wstring path = dir + L"/shot.nef";
    WriteBytes(path, bytes);
    wchar_t e[256] = L"";
    PicturePtr pic(picture_load(path.c_str(), e, 256));
    if (!pic) {
      EXPECT_EQ(std::wstring(e), L"Couldn\u2019t read \u201Cshot.nef\u201D as an image.");
    } else {
      EXPECT_TRUE(picture_embedded_preview(pic.get()));
    }
  }
}

TEST(RawLoad, FirstLookIsReducedAndSaveAsRedecodesThePreview) {
  // A preview too large for the screen gets the quick reduced decode, turned
  // as the whole one is.
  const std::wstring path = CopyAs("raw_nef.nef", "first.nef");
  PicturePtr reduced(picture_open(
      path.c_str(), [](int, int) { return 0.25; }, nullptr, 0));
  ASSERT_TRUE(reduced);
  EXPECT_TRUE(picture_embedded_preview(reduced.get()));
  EXPECT_EQ(picture_reduction(reduced.get()), 4);
  EXPECT_EQ(picture_width(reduced.get()), 60);
  EXPECT_EQ(picture_height(reduced.get()), 80);
  EXPECT_EQ(Quadrants(reduced.get()), "GWRB");
  PicturePtr alone(picture_load_reduced(path.c_str(), [](int, int) { return 0.5; }));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(picture_embedded_preview(alone.get()));
  EXPECT_EQ(picture_reduction(alone.get()), 2);

  // Save as and Copy read the file again: the preview, upright.
  PicturePtr whole(picture_load(path.c_str(), nullptr, 0));
  ASSERT_TRUE(whole);
  const std::wstring png = ScratchDir("raw_save") + L"/saved.png";
  wchar_t err[256] = L"";
  ASSERT_TRUE(picture_save(whole.get(), path.c_str(), png.c_str(), err, 256))
      << platform::WideToUtf8(err);
  PicturePtr back(picture_load(png.c_str(), nullptr, 0));
  ASSERT_TRUE(back);
  EXPECT_EQ(picture_width(back.get()), 60);
  EXPECT_EQ(picture_height(back.get()), 80);
  EXPECT_EQ(Quadrants(back.get()), "GWRB");
  std::vector<std::uint8_t> clip;
  EXPECT_TRUE(picture_file_png(path.c_str(), &clip));
  EXPECT_FALSE(clip.empty());
}

#ifndef _WIN32
std::string Run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

struct Ppm {
  int w = 0, h = 0;
  std::string rgb;
};

// djpeg's decoding of one JPEG tag exiftool extracts; empty when there is none.
Ppm Oracle(const std::string& file, const char* tag) {
  const std::string q = "'" + file + "'";
  const std::string out = Run(std::string("exiftool -q -q -b -") + tag + " " + q +
                              " 2>/dev/null | djpeg -pnm 2>/dev/null");
  Ppm p;
  int maxval = 0, used = 0;
  if (std::sscanf(out.c_str(), "P6 %d %d %d%n", &p.w, &p.h, &maxval, &used) != 3 || maxval != 255) {
    return {};
  }
  p.rgb = out.substr(static_cast<std::size_t>(used) + 1);
  if (p.rgb.size() != static_cast<std::size_t>(p.w) * p.h * 3) return {};
  return p;
}

// The picture's pixel (x, y) maps to which pixel of the upright-less JPEG.
void Source(int orientation, int W, int H, int x, int y, int* sx, int* sy) {
  switch (orientation) {
    case 2:
      *sx = W - 1 - x, *sy = y;
      break;
    case 3:
      *sx = W - 1 - x, *sy = H - 1 - y;
      break;
    case 4:
      *sx = x, *sy = H - 1 - y;
      break;
    case 5:
      *sx = y, *sy = x;
      break;
    case 6:
      *sx = y, *sy = H - 1 - x;
      break;
    case 7:
      *sx = W - 1 - y, *sy = H - 1 - x;
      break;
    case 8:
      *sx = W - 1 - y, *sy = x;
      break;
    default:
      *sx = x, *sy = y;
      break;
  }
}

// Our preview against exiftool's largest extracted JPEG decoded by djpeg,
// turned by the orientation exiftool reports for the file, within 2 levels.
// Returns whether exiftool had a preview to compare with.
bool CompareWithExiftool(const std::string& file) {
  SCOPED_TRACE(file);
  Ppm best;
  for (const char* tag : {"PreviewImage", "JpgFromRaw", "OtherImage"}) {
    Ppm p = Oracle(file, tag);
    if (static_cast<long long>(p.w) * p.h > static_cast<long long>(best.w) * best.h) best = p;
  }
  wchar_t err[256] = L"";
  PicturePtr pic(picture_load(platform::Utf8ToWide(file).c_str(), err, 256));
  if (best.w == 0) {
    // Nothing exiftool would extract: nothing shown either.
    EXPECT_FALSE(pic && picture_embedded_preview(pic.get()));
    return false;
  }
  EXPECT_TRUE(pic) << platform::WideToUtf8(err);
  if (!pic) return true;
  const int orientation =
      std::atoi(Run("exiftool -q -q -n -s3 -Orientation '" + file + "'").c_str());
  const bool swap = orientation >= 5 && orientation <= 8;
  EXPECT_EQ(pic->width, swap ? best.h : best.w);
  EXPECT_EQ(pic->height, swap ? best.w : best.h);
  if (pic->width != (swap ? best.h : best.w) || pic->height != (swap ? best.w : best.h))
    return true;
  int worst = 0;
  for (int y = 0; y < pic->height; ++y) {
    for (int x = 0; x < pic->width; ++x) {
      int sx = 0, sy = 0;
      Source(orientation, best.w, best.h, x, y, &sx, &sy);
      const std::uint8_t* o = reinterpret_cast<const std::uint8_t*>(best.rgb.data()) +
                              (static_cast<std::size_t>(sy) * best.w + sx) * 3;
      const std::uint8_t* q = pic->bits + (static_cast<std::size_t>(y) * pic->width + x) * 4;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{o[c]} - int{q[2 - c]}));
    }
  }
  EXPECT_LE(worst, 2);
  return true;
}

TEST(RawLoad, PreviewMatchesExiftoolAndDjpeg) {
  // The CR3 fixture's largest JPEG is its track's, which exiftool extracts
  // only from a real movie box layout: it is checked by size above.
  int compared = 0;
  for (const char* f : {"raw_dng.dng", "raw_nef.nef", "raw_cr2.cr2", "raw_orf.orf", "raw_rw2.rw2",
                        "raw_raf.raf", "raw_nopreview.nef"}) {
    compared += CompareWithExiftool(platform::WideToUtf8(Fixture(f)));
  }
  EXPECT_EQ(compared, 6);
}

TEST(RawLoad, CameraSamplesMatchExiftool) {
  const char* env = std::getenv("NORVANE_CAMERA_SAMPLES");
  if (!env || !*env) {
    GTEST_SKIP() << "NORVANE_CAMERA_SAMPLES is not set: scripts/fetch-camera-samples.sh "
                    "fills a folder with camera raw files in raw/";
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(env) / "raw", ec)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  if (ec || files.empty()) GTEST_SKIP() << "no raw samples in " << env << "/raw";
  std::sort(files.begin(), files.end());
  int compared = 0;
  for (const std::string& f : files) compared += CompareWithExiftool(f);
  EXPECT_GT(compared, 0);
}
#endif

}  // namespace
