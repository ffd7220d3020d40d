// The kept folder listing: change records read from the system's layout,
// and a listing brought up to date by them that always equals the folder
// listed afresh.
#include "app/folder_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/folder.h"

namespace {

using Kind = FolderChange::Kind;

// One record: next offset (0 ends the chain), action, name length in
// bytes, the name in UTF-16LE, padded to 4 bytes unless `pad` is false.
std::vector<std::uint8_t> Record(std::uint32_t next, std::uint32_t action,
                                 const std::u16string& name, bool pad = true) {
  std::vector<std::uint8_t> r;
  // Each field is written little-endian, low byte first.
  auto u32 = [&r](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(next);
  u32(action);
  // The length is in bytes, twice the UTF-16 units. For u"a.jpg" that is 10, so the record is 12 +
  // 10 = 22 bytes, padded to 24.
  u32(static_cast<std::uint32_t>(name.size() * 2));
  for (char16_t c : name) {
    r.push_back(static_cast<std::uint8_t>(c & 0xFF));
    r.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  while (pad && r.size() % 4 != 0) r.push_back(0);
  return r;
}

// Records chained with their true offsets.
std::vector<std::uint8_t> Chain(const std::vector<std::pair<std::uint32_t, std::u16string>>& rs) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    // The record is built once with next 0 only to learn its padded size, which does not depend on
    // next. The last record keeps 0, which ends the chain.
    const std::vector<std::uint8_t> probe = Record(0, rs[i].first, rs[i].second);
    const std::uint32_t next = i + 1 < rs.size() ? static_cast<std::uint32_t>(probe.size()) : 0;
    const std::vector<std::uint8_t> r = Record(next, rs[i].first, rs[i].second);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// The actions map as 1 Added, 2 Removed, 4 RenamedFrom and 5 RenamedTo. Action 3 is skipped, so
// six records give five changes. The last name is a surrogate pair in the record and must come out
// as that one character.
TEST(FolderChanges, RecordsOfEachKindInOrder) {
  const std::vector<std::uint8_t> buf = Chain({{1, u"new.jpg"},
                                               {3, u"written.png"},  // a write: not a name change
                                               {4, u"old name.gif"},
                                               {5, u"new name.gif"},
                                               {2, u"gone.webp"},
                                               {1, u"\U0001F600.png"}});
  std::vector<FolderChange> out;
  ASSERT_TRUE(ParseFolderChanges(buf.data(), buf.size(), &out));
  ASSERT_EQ(out.size(), 5u);
  const std::pair<Kind, std::wstring> want[] = {{Kind::Added, L"new.jpg"},
                                                {Kind::RenamedFrom, L"old name.gif"},
                                                {Kind::RenamedTo, L"new name.gif"},
                                                {Kind::Removed, L"gone.webp"},
                                                {Kind::Added, L"\U0001F600.png"}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].kind, want[i].first) << i;
    EXPECT_EQ(out[i].name, want[i].second) << i;
  }
}

// Every case must fail and leave out untouched: it starts with one element and must still hold
// exactly one.
TEST(FolderChanges, MalformedRecordsAreRefusedWhole) {
  const std::vector<std::uint8_t> good = Record(0, 1, u"a.jpg");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than a record's head", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)},
      {"a name past the end", std::vector<std::uint8_t>(good.begin(), good.begin() + 15)},
      {"no name", Record(0, 1, u"")},
  };
  {
    std::vector<std::uint8_t> odd = good;
    // Byte 8 is the low byte of the name length.
    odd[8] = 9;  // an odd length in bytes
    cases.push_back({"half a UTF-16 unit", odd});
  }
  {
    std::vector<std::uint8_t> b = good;
    // next = 24 + 4 = 28 points beyond a 24-byte buffer.
    b[0] = static_cast<std::uint8_t>(good.size() + 4);  // the next record past the end
    cases.push_back({"a next offset past the end", b});
  }
  {
    std::vector<std::uint8_t> b = Chain({{1, u"a.jpg"}, {1, u"b.jpg"}});
    // next = 8 points into the first record's own 12-byte head.
    b[0] = 8;  // the next record overlaps this one
    cases.push_back({"a next offset inside the record", b});
  }
  {
    std::vector<std::uint8_t> b = Record(0, 1, u"a.jpg", false);
    std::vector<std::uint8_t> second = Record(0, 1, u"b.jpg");
    // The first record is left unpadded at 22 bytes, so next points at an offset that is not a
    // multiple of 4.
    b[0] = static_cast<std::uint8_t>(b.size());  // 22: not on a 4-byte boundary
    b.insert(b.end(), second.begin(), second.end());
    cases.push_back({"a record off its alignment", b});
  }
  for (const Case& c : cases) {
    std::vector<FolderChange> out(1);
    EXPECT_FALSE(ParseFolderChanges(c.bytes.data(), c.bytes.size(), &out)) << c.what;
    EXPECT_EQ(out.size(), 1u) << c.what << ": nothing is appended";
  }
}

// The reference listing: image names only, sorted with LogicalCompare, as a fresh listing of the
// folder would be.
std::vector<std::wstring> Fresh(const std::set<std::wstring>& folder) {
  std::vector<std::wstring> names;
  for (const std::wstring& n : folder) {
    if (IsImageName(n)) names.push_back(n);
  }
  std::sort(names.begin(), names.end(),
            [](const std::wstring& a, const std::wstring& b) { return LogicalCompare(a, b) < 0; });
  return names;
}

TEST(FolderListing, ChangesKeepItEqualToAFreshListing) {
  // A folder changed at random by adds, removes and renames (pictures and
  // other files), in batches as a watch reads them; after each batch the
  // kept listing equals the folder listed afresh.
  std::mt19937 random(7);
  // Random extensions mix picture and other names, so renames also move names into and out of the
  // listing.
  const wchar_t* const exts[] = {L".jpg", L".PNG", L".txt", L".webp", L""};
  auto name = [&] {
    std::wstring n = L"img";
    // With 40 stems, an optional " copy" and 5 extensions, names collide often enough that removes
    // and renames hit existing entries.
    n += std::to_wstring(random() % 40);
    if (random() % 3 == 0) n += L" copy";
    return n + exts[random() % 5];
  };
  std::set<std::wstring> folder;
  for (int i = 0; i < 20; ++i) folder.insert(name());
  FolderListing listing(LogicalCompare, IsImageName);
  listing.Reset(L"C:\\pictures", std::vector<std::wstring>(folder.begin(), folder.end()));
  ASSERT_EQ(listing.Names(), Fresh(folder));
  for (int batch = 0; batch < 200; ++batch) {
    std::vector<FolderChange> changes;
    // Zero to five attempts per batch. An add of a present name or a remove of an absent one
    // records nothing, so the changes always match what happened to folder.
    for (int k = static_cast<int>(random() % 6); k > 0; --k) {
      const std::wstring n = name();
      const int op = static_cast<int>(random() % 3);
      if (op == 0 && !folder.count(n)) {
        folder.insert(n);
        changes.push_back({Kind::Added, n});
      } else if (op == 1 && folder.count(n)) {
        folder.erase(n);
        changes.push_back({Kind::Removed, n});
      } else if (op == 2 && folder.count(n)) {
        const std::wstring to = name();
        // A rename onto an existing name is skipped, with neither the folder nor the change list
        // touched.
        if (folder.count(to)) continue;
        folder.erase(n);
        folder.insert(to);
        changes.push_back({Kind::RenamedFrom, n});
        changes.push_back({Kind::RenamedTo, to});
      }
    }
    listing.Apply(changes);
    ASSERT_EQ(listing.Names(), Fresh(folder)) << "after batch " << batch;
  }
}

TEST(FolderListing, RepeatsSubFoldersAndForgetting) {
  FolderListing listing(LogicalCompare, IsImageName);
  EXPECT_FALSE(listing.Holds(L"C:\\p"));
  // The folder is kept as given, and Holds compares the whole folder path without regard to case.
  listing.Reset(L"C:\\Pictures", {L"b10.jpg", L"b2.jpg"});
  EXPECT_TRUE(listing.Holds(L"c:\\pictures")) << "folders compare without regard to case";
  EXPECT_FALSE(listing.Holds(L"C:\\Pictures2"));
  // A change the listing has already seen (the watch starts before the
  // folder is listed) is taken once; a name in a sub-folder is not ours.
  listing.Apply({{Kind::Added, L"b2.jpg"},
                 {Kind::Added, L"B2.JPG"},
                 {Kind::Added, L"sub\\b3.jpg"},
                 {Kind::Removed, L"b7.jpg"},
                 {Kind::Added, L"b3.jpg"},
                 {Kind::Added, L"notes.txt"}});
  // b2.jpg is taken once despite the case-varied repeat. The sub-folder name, the removal of the
  // absent b7.jpg and the non-picture notes.txt change nothing, and logical order puts b10 after
  // b3.
  EXPECT_EQ(listing.Names(), (std::vector<std::wstring>{L"b2.jpg", L"b3.jpg", L"b10.jpg"}));
  listing.Apply({{Kind::Removed, L"B10.JPG"}});
  EXPECT_EQ(listing.Names(), (std::vector<std::wstring>{L"b2.jpg", L"b3.jpg"}))
      << "removal matches names without regard to case";
  listing.Drop();
  EXPECT_FALSE(listing.Holds(L"C:\\Pictures"));
  listing.Apply({{Kind::Added, L"c.jpg"}});
  EXPECT_TRUE(listing.Names().empty()) << "a forgotten listing takes no changes";
}

// Update returns whether the listing is still current. From time 100: nothing read at time 100 is
// current; records at 150 are current and move the listing to 150; nothing at 150 is current;
// nothing read at 170 is not; records marked not whole are not.
TEST(FolderListing, UpdateTrustsTheRecordsOnlyWhileTheFolderTimeAgrees) {
  const std::vector<FolderChange> none;
  const std::vector<FolderChange> added = {{Kind::Added, L"b.jpg"}};
  struct Case {
    const char* what;
    const std::vector<FolderChange>* changes;
    bool whole;
    std::uint64_t time;
    bool current;
  };
  // In order, on one listing made at time 100.
  const Case cases[] = {
      {"nothing happened", &none, true, 100, true},
      {"records read and the time moved", &added, true, 150, true},
      {"the new time is the listing's now", &none, true, 150, true},
      {"the time moved and nothing was read: records late", &none, true, 170, false},
      {"records lost", &added, false, 150, false},
  };
  FolderListing listing(LogicalCompare, IsImageName);
  listing.Reset(L"C:\\p", {L"a.jpg"}, 100);
  for (const Case& c : cases) {
    EXPECT_EQ(listing.Update(*c.changes, c.whole, c.time), c.current) << c.what;
  }
  // b.jpg, added by the second case, appears once.
  EXPECT_EQ(listing.Names(), (std::vector<std::wstring>{L"a.jpg", L"b.jpg"}));
  listing.Drop();
  EXPECT_FALSE(listing.Update(none, true, 150)) << "a forgotten listing is never current";
}

}  // namespace
