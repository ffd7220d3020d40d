// Our meanings against exiftool's printed values of the same files: the
// number exiftool prints for an exposure time, an f-number, a focal length,
// a sensitivity or a position is in our meaning (within exiftool's
// rounding), and every coded tag reads as words. Natively only (exiftool is
// a Linux program here).
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "meta/meaning.h"
#include "meta/meta.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using namespace meta;

namespace fs = std::filesystem;

struct Printed {
  std::string group;  // IFD0, ExifIFD, GPS, InteropIFD, IFD1
  int id = 0;
  std::string name;
  std::string value;
};

// exiftool's EXIF and GPS tags of a file with their printed values,
// coordinates in decimal degrees ("[GPS] 2 GPSLatitude : 37.178833 N").
std::vector<Printed> ExiftoolPrinted(const std::string& file) {
  const std::string cmd = "exiftool -D -G1 -a -s -c '%.6f' '" + file + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::vector<Printed> out;
  if (!pipe) return out;
  static const std::regex kLine(R"(^\[([A-Za-z0-9]+)\]\s+(\d+)\s+(\S+)\s*: (.*)$)");
  char line[8192];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    std::smatch m;
    if (!std::regex_match(s, m, kLine)) continue;
    const std::string group = m[1];
    if (group == "IFD0" || group == "ExifIFD" || group == "GPS" || group == "InteropIFD" ||
        group == "IFD1") {
      out.push_back({group, std::stoi(m[2]), m[3], m[4]});
    }
  }
  return out;
}

std::wstring KeyFor(const Printed& t, bool jpeg) {
  const std::wstring ifd = jpeg ? L"/app1/ifd" : L"/ifd";
  std::wstring dir;
  if (t.group == "IFD0") dir = ifd;
  if (t.group == "ExifIFD") dir = ifd + L"/exif";
  if (t.group == "GPS") dir = ifd + L"/gps";
  if (t.group == "InteropIFD") dir = ifd + L"/exif/interop";
  if (t.group == "IFD1" && jpeg) dir = L"/app1/thumb";
  if (dir.empty()) return L"";
  return dir + L"/{ushort=" + std::to_wstring(t.id) + L"}";
}

// The numbers of a text: "1/213" and "+1/3" as fractions, "f/9.4" as 9.4.
std::vector<double> NumbersIn(const std::string& text) {
  static const std::regex kNumber(R"([-+]?\d+(?:\.\d+)?(?:/\d+(?:\.\d+)?)?)");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kNumber);
       it != std::sregex_iterator(); ++it) {
    const std::string n = it->str();
    const std::size_t slash = n.find('/');
    if (slash == std::string::npos) {
      out.push_back(std::strtod(n.c_str(), nullptr));
    } else {
      const double d = std::strtod(n.c_str() + slash + 1, nullptr);
      if (d != 0) out.push_back(std::strtod(n.substr(0, slash).c_str(), nullptr) / d);
    }
  }
  return out;
}

// Tags whose printed number our meaning carries, with how far exiftool's
// rounding may take it: relative for times, absolute for the rest.
struct Numeric {
  const char* group;
  int id;
  double relative, absolute;
};
constexpr Numeric kNumeric[] = {
    {"ExifIFD", 33434, 0.03, 0},   // exposure time, 1/N either way
    {"ExifIFD", 37377, 0.03, 0},   // shutter speed value
    {"ExifIFD", 33437, 0, 0.051},  // f-number, one decimal
    {"ExifIFD", 37378, 0, 0.051},  // aperture value
    {"ExifIFD", 37381, 0, 0.051},  // maximum aperture
    {"ExifIFD", 37386, 0, 0.051},  // focal length
    {"ExifIFD", 41989, 0, 0.5},    // focal length in 35 mm film
    {"ExifIFD", 34855, 0, 0.5},    // ISO
    {"ExifIFD", 37380, 0, 0.011},  // exposure bias
    {"ExifIFD", 37379, 0, 0.011},  // brightness
    {"GPS", 2, 0, 2e-6},           // latitude, decimal degrees
    {"GPS", 4, 0, 2e-6},           // longitude
    {"GPS", 6, 0, 0.051},          // altitude
    {"GPS", 13, 0, 0.011},         // speed
    {"GPS", 17, 0, 0.011},         // image direction
    {"IFD0", 282, 0, 0.011},       // resolution
    {"IFD0", 283, 0, 0.011},
};

// Coded tags: their meaning must be words.
constexpr struct {
  const char* group;
  int id;
} kCoded[] = {
    {"IFD0", 274},      {"IFD0", 296},      {"IFD0", 259},      {"IFD0", 262},
    {"IFD0", 284},      {"IFD0", 531},      {"IFD1", 259},      {"IFD1", 274},
    {"IFD1", 296},      {"ExifIFD", 34850}, {"ExifIFD", 34864}, {"ExifIFD", 37383},
    {"ExifIFD", 37384}, {"ExifIFD", 37385}, {"ExifIFD", 40961}, {"ExifIFD", 41488},
    {"ExifIFD", 41495}, {"ExifIFD", 41985}, {"ExifIFD", 41986}, {"ExifIFD", 41987},
    {"ExifIFD", 41990}, {"ExifIFD", 41991}, {"ExifIFD", 41992}, {"ExifIFD", 41993},
    {"ExifIFD", 41994}, {"ExifIFD", 41996}, {"GPS", 1},         {"GPS", 3},
    {"GPS", 5},         {"GPS", 16},
};

bool HasLetter(const std::string& s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// Checks one file; returns how many tags were compared.
int CheckFile(const std::string& file) {
  const bool jpeg = file.size() > 4 && (file.substr(file.size() - 4) == ".jpg" ||
                                        file.substr(file.size() - 4) == ".JPG");
  MetaDoc doc;
  EXPECT_TRUE(meta_load(platform::Utf8ToWide(file), &doc)) << file;
  int compared = 0;
  for (const Printed& t : ExiftoolPrinted(file)) {
    const std::wstring key = KeyFor(t, jpeg);
    const MetaField* field = nullptr;
    for (const MetaField& f : doc.fields) {
      if (f.key == key) field = &f;
    }
    if (!field) continue;
    const std::string meaning = platform::WideToUtf8(meta::Meaning(doc, *field));
    const std::string where = file + ": " + t.group + ":" + t.name + " \"" + t.value +
                              "\", ours \"" + meaning + "\" of \"" +
                              platform::WideToUtf8(field->value) + "\"";
    for (const auto& c : kCoded) {
      if (t.group != c.group || t.id != c.id) continue;
      EXPECT_TRUE(HasLetter(meaning)) << where;
      ++compared;
    }
    for (const Numeric& n : kNumeric) {
      if (t.group != n.group || t.id != n.id) continue;
      const std::vector<double> theirs = NumbersIn(t.value);
      // Values exiftool words ("inf", "Unknown", "undef") have no number to compare.
      if (theirs.empty() || t.value.find("Unknown") != std::string::npos) continue;
      const double want = std::fabs(theirs[0]);
      // exiftool prints 0 for a time beyond any shutter (an APEX value of
      // -2147483648); we show no meaning for it.
      if (want == 0 && n.relative > 0 && meaning.empty()) continue;
      // EXIF reserves a numerator of all ones for "unknown"; exiftool prints
      // it as the number -1.
      const std::string stored = platform::WideToUtf8(field->value);
      if (meaning == "Unknown" &&
          (stored.rfind("-1/", 0) == 0 || stored.rfind("4294967295/", 0) == 0)) {
        continue;
      }
      bool found = false;
      for (double ours : NumbersIn(meaning)) {
        const double diff = std::fabs(std::fabs(ours) - want);
        found = found || diff <= n.absolute || diff <= n.relative * want;
      }
      EXPECT_TRUE(found) << where;
      ++compared;
    }
  }
  return compared;
}

class MeaningOracleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MeaningOracleTest, FixturesAgreeWithExiftool) {
  const std::string file = platform::WideToUtf8(testing_support::Fixture(GetParam()));
  EXPECT_GT(CheckFile(file), 0) << file;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MeaningOracleTest,
                         ::testing::Values("meta_full.jpg", "meta_full.tif", "dec_quad_o6.jpg",
                                           "read_huge.jpg", "read_meta_only.jpg", "tiff_be.tif"));

// A copy of a fixture with exiftool's own values for many coded and
// measured tags, so that the comparison covers them without camera files.
TEST(MeaningOracle, ValuesExiftoolWroteAgree) {
  const std::string dir = platform::WideToUtf8(testing_support::ScratchDir("meaning_oracle"));
  const std::string file = dir + "/written.jpg";
  testing_support::WriteBytes(
      platform::Utf8ToWide(file),
      testing_support::ReadBytes(testing_support::Fixture("meta_full.jpg")));
  const std::string cmd =
      "exiftool -q -q -overwrite_original -n -ExposureTime=0.004686 -FNumber=9.4 "
      "-ShutterSpeedValue=0.0167 -ApertureValue=4 -MaxApertureValue=2.8 -BrightnessValue=3.25 "
      "-ExposureCompensation=0.333 -FocalLength=8.6 -FocalLengthIn35mmFormat=50 -Flash=25 "
      "-MeteringMode=5 -LightSource=21 -ExposureProgram=3 -SensitivityType=2 -WhiteBalance=1 "
      "-ExposureMode=2 -SceneCaptureType=3 -GainControl=4 -Contrast=1 -Saturation=2 "
      "-Sharpness=2 -SubjectDistanceRange=1 -CustomRendered=1 -SensingMethod=2 "
      "-FocalPlaneResolutionUnit=3 -ColorSpace=65535 -Orientation=6 -ResolutionUnit=3 "
      "-GPSAltitude=227.1 -GPSAltitudeRef=1 -GPSSpeed=50 -GPSSpeedRef=N -GPSImgDirection=123.45 "
      "-GPSImgDirectionRef=M -GPSLatitude=37.178833 -GPSLatitudeRef=S -GPSLongitude=122.416667 "
      "-GPSLongitudeRef=W '" +
      file + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_GE(CheckFile(file), 30);
}

TEST(MeaningOracle, CameraSamplesAgreeWithExiftool) {
  const char* env = std::getenv("NORVANE_CAMERA_SAMPLES");
  if (!env || !*env) {
    GTEST_SKIP() << "NORVANE_CAMERA_SAMPLES is not set: scripts/fetch-camera-samples.sh "
                    "fills a folder of camera JPEGs and prints it";
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(env, ec)) {
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') {
      files.push_back(e.path().string());
    }
  }
  if (ec || files.empty()) GTEST_SKIP() << "no samples in " << env;
  int compared = 0;
  for (const std::string& f : files) compared += CheckFile(f);
  EXPECT_GT(compared, 0);
}

}  // namespace
#endif
