// Writing IPTC datasets into a JPEG's Photoshop block: the digest, the entry
// limits, every other resource kept byte for byte, the coded character set,
// blocks over several segments, hostile resource bytes, and what exiftool
// and exiv2 read in the saved files.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/metadata/metadata_write_internal.h"
#include "meta/edit.h"
#include "meta/entry.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/platform.h"
#include "tests/meta/meta_test_helpers.h"
#include "tests/support/test_support.h"

using namespace meta;
using namespace meta::detail;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::Fixture;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

const std::wstring kIptc = L"/app13/irb/8bimiptc/iptc/";

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// --- building files ---------------------------------------------------------------

std::string Dataset(int record, int number, const std::string& data) {
  std::string s = {'\x1C', static_cast<char>(record), static_cast<char>(number),
                   static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
  return s + data;
}

std::string Resource(const char* sig, int id, const std::string& data,
                     const std::string& name = "") {
  std::string s(sig, 4);
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(id & 0xFF);
  s += static_cast<char>(name.size());
  s += name;
  if ((name.size() + 1) % 2) s += '\0';
  for (int k = 3; k >= 0; --k) s += static_cast<char>((data.size() >> (8 * k)) & 0xFF);
  s += data;
  if (data.size() % 2) s += '\0';
  return s;
}

// red_photo.jpg with the resources in APP13 segments right after SOI, split
// into pieces of at most `chunk` bytes.
Bytes WithPhotoshop(const std::string& irb, std::size_t chunk = 65000) {
  const Bytes photo = ReadBytes(Fixture("red_photo.jpg"));
  Bytes out(photo.begin(), photo.begin() + 2);
  for (std::size_t at = 0; at < irb.size(); at += chunk) {
    const std::string body =
        std::string("Photoshop 3.0", 14) + irb.substr(at, std::min(chunk, irb.size() - at));
    const Bytes seg = meta_test::Seg(0xED, body);
    out.insert(out.end(), seg.begin(), seg.end());
  }
  out.insert(out.end(), photo.begin() + 2, photo.end());
  return out;
}

// The resources of a file's Photoshop block (its APP13 segments joined), as
// (id, data) in order; non-8BIM ones get the id 0xFFFF0000 + id.
struct Res {
  std::uint32_t id;
  std::string data;
  bool operator==(const Res& o) const { return id == o.id && data == o.data; }
};
std::vector<Res> Resources(const Bytes& jpeg) {
  std::vector<Seg> segs;
  std::uint64_t scan = 0;
  std::string irb;
  if (!ParseJpeg(jpeg, &segs, &scan)) return {};
  for (const Seg& s : segs) {
    if (s.marker != 0xED || s.size < 18) continue;
    irb.append(reinterpret_cast<const char*>(jpeg.data() + s.offset + 18), s.size - 18);
  }
  std::vector<Res> out;
  std::size_t at = 0;
  while (at + 12 <= irb.size()) {
    const bool bim = irb.compare(at, 4, "8BIM") == 0;
    const std::uint32_t id =
        (static_cast<std::uint8_t>(irb[at + 4]) << 8) | static_cast<std::uint8_t>(irb[at + 5]);
    const std::size_t nameLen = static_cast<std::uint8_t>(irb[at + 6]);
    std::size_t p = at + 7 + nameLen + ((nameLen + 1) % 2);
    if (p + 4 > irb.size()) break;
    std::size_t n = 0;
    for (int k = 0; k < 4; ++k) n = (n << 8) | static_cast<std::uint8_t>(irb[p + k]);
    p += 4;
    if (n > irb.size() - p) break;
    out.push_back({bim ? id : 0xFFFF0000u + id, irb.substr(p, n)});
    at = p + n + (n % 2);
  }
  return out;
}

const Res* FindRes(const std::vector<Res>& list, std::uint32_t id) {
  for (const Res& r : list) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// A Photoshop block as programs write it: resolution info, a Latin-1 IPTC
// record without 1:90, a stale digest, a resource of another signature and
// a named one after it.
std::string TypicalIrb() {
  const std::string iptc = Dataset(2, 0, std::string("\x00\x04", 2)) + Dataset(2, 25, "alpha") +
                           Dataset(2, 25, "beta") + Dataset(2, 90, "Z\xFCrich") +
                           Dataset(2, 120, "Old caption");
  return Resource("8BIM", 0x03ED, std::string("\x00\x48\x00\x00\x00\x01\x00\x01", 8)) +
         Resource("8BIM", 0x0404, iptc) + Resource("8BIM", 0x0425, std::string(16, '\x11')) +
         Resource("PHUT", 0x0BB8, "odd") + Resource("8BIM", 0x0FA0, "plugin", "Named");
}

struct Loaded {
  std::wstring path;
  MetaDoc doc;
};

Loaded Load(const std::string& dir, const Bytes& bytes) {
  Loaded l;
  l.path = ScratchDir(dir) + L"/photo.jpg";
  WriteBytes(l.path, bytes);
  EXPECT_TRUE(meta_load(l.path, &l.doc));
  return l;
}

MetaField* FieldAt(MetaDoc* doc, const std::wstring& key) {
  for (MetaField& f : doc->fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// Types the text into the field (adding it from the JPEG presets when the
// file has none), as the window commits it; the refusal text when refused.
std::wstring Type(MetaDoc* doc, const std::wstring& name, const std::wstring& text) {
  const std::wstring key = kIptc + name;
  std::int32_t index = -1;
  for (std::size_t i = 0; i < doc->fields.size(); ++i) {
    if (doc->fields[i].key == key) index = static_cast<std::int32_t>(i);
  }
  if (index < 0) {
    const MetaPreset preset{L"", key.c_str(), L"", img::kVtLpstr};
    index = meta_add(doc, preset);
  }
  if (index < 0) return L"(not added)";
  wchar_t err[512] = L"";
  if (!meta_commit(doc, static_cast<std::size_t>(index), text, err, 512)) {
    return err[0] ? std::wstring(err) : L"(refused)";
  }
  return L"";
}

std::string Save(const MetaDoc& doc) {
  wchar_t err[512] = L"";
  return meta_save(doc, err, 512) ? std::string() : platform::WideToUtf8(err);
}

}  // namespace

// --- MD5 ------------------------------------------------------------------------------

TEST(IptcWrite, Md5MatchesTheStandardsTestVectors) {
  const struct {
    std::string text;
    const char* digest;
  } kVectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      // 62 bytes: the length no longer fits the first block.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      // 80 bytes: one whole block, then the rest.
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : kVectors) {
    const auto d = img::Md5(reinterpret_cast<const std::uint8_t*>(v.text.data()), v.text.size());
    EXPECT_EQ(Hex(d.data(), d.size()), v.digest) << v.text;
  }
}

// --- entry ---------------------------------------------------------------------------

TEST(IptcWrite, EntryEnforcesEachDatasetsLimit) {
  const struct {
    const wchar_t* name;
    std::wstring typed;
    const wchar_t* stored;   // null: refused
    const wchar_t* message;  // part of the refusal
  } kCases[] = {
      {L"Caption-Abstract", std::wstring(2000, L'c'), nullptr, nullptr},
      {L"Caption-Abstract", std::wstring(2001, L'c'), nullptr,
       L"\u201CCaption\u201D holds at most 2000 bytes"},
      {L"By-line", std::wstring(32, L'b'), nullptr, nullptr},
      // 17 letters of two UTF-8 bytes each: 34 bytes.
      {L"By-line", std::wstring(17, L'\u00E9'), nullptr, L"holds at most 32 bytes"},
      {L"Keywords", L" one;two ;;  three ", L"one; two; three", nullptr},
      {L"Keywords", std::wstring(64, L'k') + L"; short", nullptr, nullptr},
      {L"Keywords", std::wstring(65, L'k') + L"; short", nullptr,
       L"Each item of \u201CKeywords\u201D holds at most 64 bytes"},
      {L"ObjectName", std::wstring(65, L'o'), nullptr, L"at most 64 bytes"},
      {L"Headline", std::wstring(257, L'h'), nullptr, L"at most 256 bytes"},
      {L"CopyrightNotice", std::wstring(129, L'c'), nullptr, L"at most 128 bytes"},
      {L"City", std::wstring(33, L'c'), nullptr, L"at most 32 bytes"},
      {L"Country-PrimaryLocationName", std::wstring(64, L'c'), nullptr, nullptr},
      {L"Category", L"ABCD", nullptr, L"at most 3 bytes"},
      {L"DateCreated", L"2024-07-15", L"20240715", nullptr},
      {L"DateCreated", L"20240230", nullptr, L"YYYY-MM-DD"},
      {L"TimeCreated", L"14:30:00+02:00", L"143000+0200", nullptr},
      {L"TimeCreated", L"143000-0530", L"143000-0530", nullptr},
      {L"TimeCreated", L"25:00:00", nullptr, L"HH:MM:SS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name) + " " + std::to_string(c.typed.size()));
    MetaField f;
    f.key = kIptc + c.name;
    f.varType = img::kVtLpstr;
    f.label = Describe(f.key).label;
    wchar_t err[512] = L"";
    const bool ok = meta_validate(f, c.typed, err, 512);
    EXPECT_EQ(ok, c.message == nullptr) << platform::WideToUtf8(err);
    if (c.message) {
      EXPECT_NE(std::wstring(err).find(c.message), std::wstring::npos) << platform::WideToUtf8(err);
    }
    std::wstring stored;
    if (ok && c.stored) {
      ASSERT_TRUE(StoredText(f, c.typed, &stored, nullptr));
      EXPECT_EQ(stored, c.stored);
    }
  }
}

// --- the engine alone -------------------------------------------------------------------

// Every resource but the record and its digest stays byte for byte and in
// order; the digest is the MD5 of the new record; a Latin-1 record stays
// Latin-1 while only ASCII is written, and becomes UTF-8 (1:90 = ESC % G,
// its old text converted) once other text is.
TEST(IptcWrite, EditKeepsOtherResourcesAndRenewsTheDigest) {
  const struct {
    const char* what;
    std::vector<std::pair<const wchar_t*, std::wstring>> typed;
    const wchar_t* removed;  // a dataset removed, or null
    bool utf8;
  } kCases[] = {
      {"ascii keywords", {{L"Keywords", L"one; two; three"}}, nullptr, false},
      {"non-ASCII caption", {{L"Caption-Abstract", L"Caf\u00E9 \u2615 \U0001F600"}}, nullptr, true},
      {"new dataset", {{L"Headline", L"Breaking"}}, nullptr, false},
      {"one removed", {}, L"Caption-Abstract", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes before = WithPhotoshop(TypicalIrb());
    Loaded l = Load("iptc_engine", before);
    for (const auto& [name, text] : c.typed) {
      ASSERT_EQ(Type(&l.doc, name, text), L"") << platform::WideToUtf8(name);
    }
    if (c.removed) {
      MetaField* f = FieldAt(&l.doc, kIptc + c.removed);
      ASSERT_NE(f, nullptr);
      f->removed = true;
    }
    ASSERT_EQ(Save(l.doc), "");
    const Bytes after = ReadBytes(l.path);
    const std::vector<Res> was = Resources(before), now = Resources(after);
    ASSERT_EQ(was.size(), now.size());
    for (std::size_t i = 0; i < was.size(); ++i) {
      EXPECT_EQ(was[i].id, now[i].id) << i;
      if (was[i].id != 0x0404 && was[i].id != 0x0425) {
        EXPECT_TRUE(was[i] == now[i]) << std::hex << was[i].id;
      }
    }
    const Res* record = FindRes(now, 0x0404);
    const Res* digest = FindRes(now, 0x0425);
    ASSERT_TRUE(record && digest);
    const auto md5 =
        img::Md5(reinterpret_cast<const std::uint8_t*>(record->data.data()), record->data.size());
    EXPECT_EQ(digest->data, std::string(md5.begin(), md5.end()));
    EXPECT_EQ(record->data.find("\x1C\x01\x5A\x00\x03\x1B%G") != std::string::npos, c.utf8);
    // The untouched Latin-1 city reads the same either way.
    MetaDoc again;
    ASSERT_TRUE(meta_load(l.path, &again));
    EXPECT_EQ(meta_test::ValueOf(again, kIptc + L"City"), L"Z\u00FCrich");
    for (const auto& [name, text] : c.typed) {
      EXPECT_EQ(meta_test::ValueOf(again, kIptc + name), text);
    }
    if (c.removed) {
      EXPECT_EQ(meta_test::ValueOf(again, kIptc + c.removed), L"(missing)");
    }
    EXPECT_EQ(meta_test::ValueOf(again, kIptc + L"Keywords"),
              c.typed.empty() || c.typed[0].first != std::wstring(L"Keywords")
                  ? L"alpha; beta"
                  : L"one; two; three");
  }
}

// A file without IPTC gets a Photoshop block with the record, its version
// and its digest only when a field is added; an empty added field writes
// nothing.
TEST(IptcWrite, AddedFieldMakesANewBlock) {
  const Bytes photo = ReadBytes(Fixture("red_photo.jpg"));
  {
    Loaded l = Load("iptc_new_empty", photo);
    const MetaPreset* presets = nullptr;
    const std::int32_t n = meta_presets(l.doc, &presets);
    std::int32_t caption = -1;
    for (std::int32_t i = 0; i < n; ++i) {
      if (std::wstring(presets[i].label) == L"IPTC caption") caption = meta_add(&l.doc, presets[i]);
    }
    ASSERT_GE(caption, 0);
    EXPECT_EQ(l.doc.fields[static_cast<std::size_t>(caption)].group, L"IPTC and Photoshop");
    EXPECT_EQ(l.doc.fields[static_cast<std::size_t>(caption)].label, L"Caption");
    EXPECT_FALSE(meta_dirty(l.doc));
  }
  Loaded l = Load("iptc_new", photo);
  ASSERT_EQ(Type(&l.doc, L"Caption-Abstract", L"A red photo"), L"");
  ASSERT_EQ(Type(&l.doc, L"Keywords", L"red; photo"), L"");
  ASSERT_EQ(Save(l.doc), "");
  const Bytes after = ReadBytes(l.path);
  const std::vector<Res> now = Resources(after);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, 0x0404u);
  EXPECT_EQ(now[1].id, 0x0425u);
  EXPECT_EQ(now[0].data, Dataset(2, 0, std::string("\x00\x04", 2)) + Dataset(2, 25, "red") +
                             Dataset(2, 25, "photo") + Dataset(2, 120, "A red photo"));
  // The scan is untouched.
  std::vector<Seg> segs;
  std::uint64_t scanOld = 0, scanNew = 0;
  ASSERT_TRUE(ParseJpeg(photo, &segs, &scanOld));
  segs.clear();
  ASSERT_TRUE(ParseJpeg(after, &segs, &scanNew));
  EXPECT_TRUE(std::equal(photo.begin() + static_cast<std::ptrdiff_t>(scanOld), photo.end(),
                         after.begin() + static_cast<std::ptrdiff_t>(scanNew), after.end()));
}

// A block continued over several segments is edited as one, its resources
// spread over as many segments as they need again.
TEST(IptcWrite, BlockOverSeveralSegments) {
  const std::string big(90000, '\x5A');
  const std::string irb = Resource("8BIM", 0x0409, big) +
                          Resource("8BIM", 0x0404, Dataset(2, 90, "Bern")) +
                          Resource("8BIM", 0x0FA1, "after");
  const Bytes before = WithPhotoshop(irb, 40000);
  Loaded l = Load("iptc_split", before);
  ASSERT_EQ(meta_test::ValueOf(l.doc, kIptc + L"City"), L"Bern");
  ASSERT_EQ(Type(&l.doc, L"City", L"Gen\u00E8ve"), L"");
  ASSERT_EQ(Save(l.doc), "");
  const Bytes after = ReadBytes(l.path);
  const std::vector<Res> was = Resources(before), now = Resources(after);
  ASSERT_EQ(now.size(), 4u);  // the digest added after the record
  EXPECT_TRUE(now[0] == was[0]);
  EXPECT_EQ(now[2].id, 0x0425u);
  EXPECT_TRUE(now[3] == was[2]);
  MetaDoc again;
  ASSERT_TRUE(meta_load(l.path, &again));
  EXPECT_EQ(meta_test::ValueOf(again, kIptc + L"City"), L"Gen\u00E8ve");
}

// Hostile resource bytes: the editor walks only what is there, keeps what it
// cannot read as it is, and never reads or writes out of bounds.
TEST(IptcWrite, HostileResourcesAreKeptNotTrusted) {
  const std::string record = Dataset(2, 90, "Bern");
  const struct {
    const char* what;
    std::string irb;
    bool set;  // whether setting the city succeeds
  } kCases[] = {
      {"empty", "", true},
      {"size past the end", std::string("8BIM\x04\x04\x00\x00\xFF\xFF\xFF\xF0", 12) + record, true},
      {"name past the end", std::string("8BIM\x04\x04\xFF", 7), true},
      {"record with a dataset past its end",
       Resource("8BIM", 0x0404, record + std::string("\x1C\x02\x19\x7F\xFF", 5)), true},
      {"extended size of eight bytes",
       Resource("8BIM", 0x0404, record + std::string("\x1C\x02\x19\x80\x08", 5) + "12345678"),
       true},
      {"unreadable record", Resource("8BIM", 0x0404, "garbage"), false},
      {"odd resource without its pad at the end",
       Resource("8BIM", 0x0404, record) + std::string("8BIM\x03\xED\x00\x00\x00\x00\x00\x01X", 13),
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    img::PhotoshopEditor e;
    e.Open(reinterpret_cast<const std::uint8_t*>(c.irb.data()), c.irb.size());
    const img::HResult hr = e.Set("/irb/8bimiptc/iptc/City", img::PropValue::Lpstr("Basel"));
    EXPECT_EQ(img::Succeeded(hr), c.set);
    Bytes out;
    ASSERT_TRUE(img::Succeeded(e.Serialize(&out)));
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(text.find("Basel") != std::string::npos, c.set);
    // Nothing readable before the edit is lost: every resource the walk
    // found before is still found, and unreadable bytes stay.
    if (!c.set) {
      EXPECT_EQ(text, c.irb);
    }
    // Over the limit and binary datasets are refused without a change.
    img::PhotoshopEditor f;
    f.Open(reinterpret_cast<const std::uint8_t*>(c.irb.data()), c.irb.size());
    EXPECT_FALSE(img::Succeeded(
        f.Set("/irb/8bimiptc/iptc/City", img::PropValue::Lpstr(std::string(33, 'x')))));
    EXPECT_FALSE(img::Succeeded(
        f.Set("/irb/8bimiptc/iptc/ApplicationRecordVersion", img::PropValue::Lpstr("4"))));
    EXPECT_FALSE(f.Changed());
  }
}

// A segment that claims Photoshop resources the reader cannot walk would take
// a new block after it for its continuation, so no IPTC is added to such a
// file: the save says so and the file stays as it was.
TEST(IptcWrite, NoNewBlockAfterAnUnreadablePhotoshopSegment) {
  const Bytes before = WithPhotoshop(std::string("hor\x1c\x02x\x00\x05hello", 12));
  Loaded l = Load("iptc_after_unread", before);
  ASSERT_EQ(Type(&l.doc, L"Caption-Abstract", L"A caption"), L"");
  EXPECT_NE(Save(l.doc), "");
  EXPECT_EQ(ReadBytes(l.path), before);
}

// The block's other resources are listed by their names where they have one.
TEST(IptcWrite, ResourcesAreListedByName) {
  Loaded l = Load("iptc_names", WithPhotoshop(TypicalIrb()));
  const struct {
    const wchar_t* key;
    const wchar_t* label;
  } rows[] = {{L"/app13/irb/{ushort=1005}", L"Resolution info"},
              {L"/app13/irb/{ushort=1061}", L"IPTC digest"},
              {L"/app13/irb/{ushort=4000}", L"4000"},
              {L"/app13/irb/8bimiptc/iptc/City", L"City"}};
  for (const auto& r : rows) {
    const MetaField* f = FieldAt(&l.doc, r.key);
    ASSERT_NE(f, nullptr) << platform::WideToUtf8(r.key);
    EXPECT_EQ(f->label, r.label);
    EXPECT_EQ(f->group, L"IPTC and Photoshop");
  }
}

// Removing every IPTC field takes the whole block; removing one keeps the rest.
// The digest of Photoshop resources kept apart from their IPTC record (a
// TIFF's tag 34377): set or taken out, every other resource and byte as it
// was; a block without a digest is left alone.
TEST(IptcWrite, DigestRenewedInResourcesOfItsOwn) {
  const std::string md5Old(16, '\x01');
  std::array<std::uint8_t, 16> md5New{};
  md5New.fill(0xAB);
  const std::string fresh(md5New.begin(), md5New.end());
  const std::string flag = Resource("8BIM", 0x040A, std::string(1, '\x01'));  // odd: padded
  const std::string named = Resource("8BIM", 0x03ED, "resolution", "Res");
  struct Row {
    const char* name;
    std::string irb;
    bool remove;
    bool changed;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"digest between others", flag + Resource("8BIM", 0x0425, md5Old) + named, false, true,
       flag + Resource("8BIM", 0x0425, fresh) + named},
      {"digest taken out", flag + Resource("8BIM", 0x0425, md5Old) + named, true, true,
       flag + named},
      {"short digest made whole", Resource("8BIM", 0x0425, md5Old.substr(0, 5)), false, true,
       Resource("8BIM", 0x0425, fresh)},
      {"bytes after the last resource", Resource("8BIM", 0x0425, md5Old) + "tail", false, true,
       Resource("8BIM", 0x0425, fresh) + "tail"},
      {"another signature's 0x0425", Resource("MeSa", 0x0425, md5Old) + flag, false, false, ""},
      {"no digest", flag + named, false, false, ""},
      {"a resource whose size runs past the block",
       flag + std::string("8BIM\x04\x25\0\0\x7F\xFF\xFF\xFF", 12) + md5Old, false, false, ""},
  };
  for (const Row& r : rows) {
    Bytes out = {1};
    const auto* p = reinterpret_cast<const std::uint8_t*>(r.irb.data());
    EXPECT_EQ(img::RenewIptcDigest(p, r.irb.size(), r.remove ? nullptr : &md5New, &out), r.changed)
        << r.name;
    if (r.changed) {
      EXPECT_EQ(std::string(out.begin(), out.end()), r.expected) << r.name;
    }
  }
}

TEST(IptcWrite, RemoveAllTakesTheBlock) {
  Loaded l = Load("iptc_remove_all", WithPhotoshop(TypicalIrb()));
  meta_remove_all(&l.doc);
  ASSERT_EQ(Save(l.doc), "");
  const Bytes after = ReadBytes(l.path);
  EXPECT_EQ(std::string(after.begin(), after.end()).find("Photoshop 3.0"), std::string::npos);
}

// --- the oracles ------------------------------------------------------------------------

#ifndef _WIN32
namespace {

using meta_test::JsonValue;
using meta_test::Quoted;

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// A table of datasets written and read back by exiftool and exiv2: Latin-1
// and UTF-8 source files, repeating keywords, a value at its limit, 1:90
// when needed; the digest exiftool computes equals the stored one.
TEST(IptcWriteOracle, ExiftoolAndExiv2ReadWhatWasWritten) {
  if (!Have("exiftool") || !Have("exiv2")) GTEST_SKIP() << "exiftool or exiv2 is missing";
  const struct {
    const char* what;
    std::string source;  // "latin1", "utf8" (made by exiftool) or "none"
    std::vector<std::pair<const wchar_t*, std::wstring>> typed;
    std::vector<std::pair<std::string, std::string>> expected;  // exiftool tag, value
    const char* exiv2;                                          // a line part exiv2 prints
    bool charsetUtf8;
  } kCases[] = {
      {"latin1, ascii keywords",
       "latin1",
       {{L"Keywords", L"one; two; three"}},
       {{"Keywords", "one; two; three"}, {"City", "Z\xC3\xBCrich"}},
       "Iptc.Application2.Keywords",
       false},
      {"latin1, non-ASCII caption",
       "latin1",
       {{L"Caption-Abstract", L"Caf\u00E9 \u2615"}},
       {{"Caption-Abstract", "Caf\xC3\xA9 \xE2\x98\x95"}, {"City", "Z\xC3\xBCrich"}},
       "Caf\xC3\xA9",
       true},
      {"utf8 source, by-line at its limit",
       "utf8",
       {{L"By-line", std::wstring(30, L'b') + L"\u00E9"}},
       {{"By-line", std::string(30, 'b') + "\xC3\xA9"}, {"City", "Gen\xC3\xA8ve"}},
       "Iptc.Application2.Byline",
       true},
      {"no IPTC, fields added",
       "none",
       {{L"Headline", L"Head"}, {L"Keywords", L"a; b"}, {L"CopyrightNotice", L"(c) N"}},
       {{"Headline", "Head"}, {"Keywords", "a; b"}, {"CopyrightNotice", "(c) N"}},
       "Iptc.Application2.Headline",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes source;
    if (c.source == "latin1") {
      source = WithPhotoshop(TypicalIrb());
    } else {
      source = ReadBytes(Fixture("red_photo.jpg"));
    }
    Loaded l = Load("iptc_oracle", source);
    if (c.source == "utf8") {
      ASSERT_EQ(std::system(("exiftool -q -overwrite_original -charset iptc=UTF8 "
                             "-IPTC:CodedCharacterSet=UTF8 -IPTC:City=Gen\xC3\xA8ve "
                             "-IPTC:By-line=old " +
                             Quoted(l.path) + " >/dev/null 2>&1")
                                .c_str()),
                0);
      ASSERT_TRUE(meta_load(l.path, &l.doc));
      ASSERT_EQ(meta_test::ValueOf(l.doc, kIptc + L"City"), L"Gen\u00E8ve");
    }
    const std::vector<Res> was = Resources(ReadBytes(l.path));
    for (const auto& [name, text] : c.typed) {
      ASSERT_EQ(Type(&l.doc, name, text), L"") << platform::WideToUtf8(name);
    }
    ASSERT_EQ(Save(l.doc), "");
    // A Latin-1 record stays without 1:90 and is read as exiftool's default
    // Latin-1; a record that says UTF-8 is read as such whatever is asked.
    const std::string charset = c.source == "latin1" && !c.charsetUtf8 ? "" : "-charset iptc=UTF8 ";
    const std::string json = Output("exiftool -j -IPTC:all " + charset + Quoted(l.path));
    for (const auto& [tag, value] : c.expected) {
      EXPECT_EQ(JsonValue(json, tag), value) << tag << "\n" << json;
    }
    EXPECT_EQ(JsonValue(json, "CodedCharacterSet") != "(missing)", c.charsetUtf8) << json;
    const std::string digests =
        Output("exiftool -s3 -CurrentIPTCDigest -IPTCDigest " + Quoted(l.path));
    const std::size_t nl = digests.find('\n');
    ASSERT_NE(nl, std::string::npos) << digests;
    EXPECT_EQ(digests.substr(0, nl + 1), digests.substr(nl + 1)) << digests;
    EXPECT_EQ(digests.size(), 66u) << digests;
    const std::string exiv2 = Output("exiv2 -pi " + Quoted(l.path));
    EXPECT_NE(exiv2.find(c.exiv2), std::string::npos) << exiv2;
    // Every resource other than the record and the digest, byte for byte.
    const std::vector<Res> now = Resources(ReadBytes(l.path));
    for (const Res& r : was) {
      if (r.id == 0x0404 || r.id == 0x0425) continue;
      const Res* kept = FindRes(now, r.id);
      EXPECT_TRUE(kept && *kept == r) << std::hex << r.id;
    }
    // A value over its limit is refused at entry with its limit named.
    const std::wstring refusal = Type(&l.doc, L"By-line", std::wstring(33, L'x'));
    EXPECT_NE(refusal.find(L"at most 32 bytes"), std::wstring::npos)
        << platform::WideToUtf8(refusal);
    const std::string validate = Output("exiftool -validate -warning -a " + Quoted(l.path));
    EXPECT_EQ(validate.find("Warning"), std::string::npos) << validate;
  }
}
#endif
