// The GIF comment rewrite: the comment extension's sub-blocks, where added,
// edited, cleared and removed comments end up, every other block kept byte
// for byte, and the check that only comments changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/edit.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

using namespace meta;
using namespace meta::detail;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::Fixture;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

// Tests the GIF comment writer and the save path built on it. PutGifComment turns a text into a
// comment extension split into sub-blocks. meta_save writes the edited comment fields of a GIF
// loaded from a scratch file. SaveGif refuses a GIF that has no trailer. SameGif compares two GIFs
// while ignoring their comments. Parse, WithComments and Load build the inputs, and CommentTexts
// and Block read the results back so they can be compared block by block.
struct Parsed {
  std::vector<meta::detail::GifBlock> blocks;
  std::uint64_t first = 0, trailer = 0;
};

// A failed parse is recorded through EXPECT_TRUE but does not stop the test, so the caller still
// gets whatever ParseGif filled in.
Parsed Parse(const Bytes& gif) {
  Parsed p;
  EXPECT_TRUE(meta::detail::ParseGif(gif, &p.blocks, &p.first, &p.trailer));
  return p;
}

// Copies the half-open range from offset up to end, which is one whole block with its introducer
// and terminator.
Bytes Block(const Bytes& gif, const meta::detail::GifBlock& b) {
  return Bytes(gif.begin() + static_cast<std::ptrdiff_t>(b.offset),
               gif.begin() + static_cast<std::ptrdiff_t>(b.end));
}

// The fixture with comment extensions put in front of its first block, and
// bytes after its trailer.
Bytes WithComments(const std::string& fixture, const std::vector<std::wstring>& comments,
                   const Bytes& after = {}) {
  const Bytes base = ReadBytes(Fixture(fixture));
  const Parsed p = Parse(base);
  // The header is everything before the first block, so the inserted comments become the first
  // blocks and every offset after them shifts by their length.
  Bytes out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(p.first));
  for (const std::wstring& c : comments) PutGifComment(&out, c);
  out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(p.first), base.end());
  // The extra bytes go after the fixture's trailer, because base ends with it.
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

TEST(PutGifComment, SubBlocks) {
  struct Case {
    std::wstring text;
    std::vector<std::size_t> subBlocks;
  };
  const std::vector<Case> cases = {
      {std::wstring(600, L'c'), {255, 255, 90}},
      {std::wstring(255, L'c'), {255}},
      {std::wstring(256, L'c'), {255, 1}},
      {L"", {}},
      {L"\u00E9\U0001F600", {6}},  // two bytes and four in UTF-8
  };
  for (const Case& c : cases) {
    Bytes out;
    PutGifComment(&out, c.text);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], 0x21);
    EXPECT_EQ(out[1], 0xFE);
    EXPECT_EQ(out.back(), 0x00);
    std::vector<std::size_t> lengths;
    std::string joined;
    // The walk starts after the 0x21 0xFE introducer and stops at the zero terminator. For 600
    // characters, out holds 2 + 256 + 256 + 91 + 1 = 606 bytes and the lengths read 255, 255, 90.
    // For an empty text, out is just 21 FE 00 and the loop never runs.
    for (std::size_t at = 2; at + 1 < out.size();) {
      lengths.push_back(out[at]);
      joined.append(out.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    out.begin() + static_cast<std::ptrdiff_t>(at + 1 + out[at]));
      at += 1 + out[at];
    }
    EXPECT_EQ(lengths, c.subBlocks) << c.text.size();
    EXPECT_EQ(joined, ToUtf8(c.text));
  }
}

struct Loaded {
  std::wstring path;
  MetaDoc doc;
};

// The test name picks the scratch directory, so each case writes and loads its own file.
Loaded Load(const std::string& test, const Bytes& gif) {
  Loaded l;
  l.path = ScratchDir("meta_save_gif_" + test) + L"/picture.gif";
  WriteBytes(l.path, gif);
  EXPECT_TRUE(meta_load(l.path, &l.doc));
  EXPECT_TRUE(l.doc.editable);
  return l;
}

// The pointers point into doc->fields, so any later growth of that vector (by meta_add, for
// example) can leave them dangling.
std::vector<MetaField*> Comments(MetaDoc* doc) {
  std::vector<MetaField*> out;
  for (MetaField& f : doc->fields) {
    if (StartsWith(f.key, L"gif:")) out.push_back(&f);
  }
  return out;
}

// The texts come back in file order, which is the order the expected lists use.
std::vector<std::string> CommentTexts(const Bytes& gif) {
  std::vector<std::string> out;
  for (const meta::detail::GifBlock& b : Parse(gif).blocks) {
    if (b.isComment) out.push_back(b.text);
  }
  return out;
}

TEST(SaveGif, CommentsEndUpWhereTheyBelong) {
  const Bytes after = {'t', 'a', 'i', 'l'};
  struct Case {
    const char* name;
    std::vector<std::wstring> comments;  // in the file before
    void (*edit)(MetaDoc*);
    std::vector<std::string> expected;  // comment texts afterwards, in file order
    bool firstBlockIsNewComment;
  };
  const std::vector<Case> cases = {
      {"two added before the first block",
       {},
       [](MetaDoc* d) {
         ASSERT_GE(meta_add(d, kGifPresets[0]), 0);
         d->fields.back().value = L"first";
         ASSERT_GE(meta_add(d, kGifPresets[0]), 0);
         d->fields.back().value = L"second \u00E9";
         ASSERT_GE(meta_add(d, kGifPresets[0]), 0);  // empty: not written
       },
       {"first", "second \xC3\xA9"},
       true},
      {"second of two edited in place",
       {L"one", L"two"},
       [](MetaDoc* d) { Comments(d)[1]->value = L"two, longer"; },
       {"one", "two, longer"},
       false},
      {"cleared text removes the comment",
       {L"one", L"two"},
       [](MetaDoc* d) { Comments(d)[0]->value.clear(); },
       {"two"},
       false},
      {"marked removed",
       {L"one", L"two"},
       [](MetaDoc* d) { Comments(d)[1]->removed = true; },
       {"one"},
       false},
      {"long comment",
       {L"x"},
       [](MetaDoc* d) { Comments(d)[0]->value = std::wstring(600, L'y'); },
       {std::string(600, 'y')},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = WithComments("gif_anim.gif", c.comments, after);
    Loaded l = Load(c.name, before);
    c.edit(&l.doc);
    wchar_t err[512] = {};
    ASSERT_TRUE(meta_save(l.doc, err, 512)) << platform::WideToUtf8(err);
    const Bytes saved = ReadBytes(l.path);
    // The fixture's own comment, near its end, stays as it was.
    std::vector<std::string> expected = c.expected;
    // This comment sits after the inserted ones, so it always comes last in the saved file.
    expected.push_back("made for norvane");
    EXPECT_EQ(CommentTexts(saved), expected);
    EXPECT_TRUE(SameGif(before, saved));
    // Every block that is not a comment, the header and the tail are as
    // they were.
    const Parsed pb = Parse(before), ps = Parse(saved);
    // A header of the same length means no byte before the first block was added or dropped.
    EXPECT_EQ(ps.first, pb.first);
    std::vector<Bytes> kept, now;
    for (const auto& b : pb.blocks) {
      if (!b.isComment) kept.push_back(Block(before, b));
    }
    for (const auto& b : ps.blocks) {
      if (!b.isComment) now.push_back(Block(saved, b));
    }
    EXPECT_EQ(now, kept);
    // 0x3B is the trailer, and the four bytes after it show that data past the trailer is copied
    // through.
    EXPECT_EQ(Bytes(saved.end() - 5, saved.end()), (Bytes{0x3B, 't', 'a', 'i', 'l'}));
    if (c.firstBlockIsNewComment) {
      ASSERT_FALSE(ps.blocks.empty());
      EXPECT_TRUE(ps.blocks[0].isComment);
    }
    // An untouched comment stays byte for byte where it was.
    if (c.comments.size() == 2 && c.expected.size() == 2) {
      EXPECT_EQ(Block(saved, ps.blocks[0]), Block(before, pb.blocks[0]));
    }
  }
}

TEST(SaveGif, UnusualStructure) {
  MetaDoc doc;
  doc.format = L"GIF";
  doc.bytes = ReadBytes(Fixture("gif_single.gif"));
  // The last byte of the fixture is its 0x3B trailer, so SaveGif has to refuse the file and give
  // the fixed message.
  doc.bytes.pop_back();  // no trailer
  Bytes out;
  std::wstring err;
  EXPECT_FALSE(SaveGif(doc, &out, &err));
  EXPECT_EQ(err, L"This GIF file has an unusual structure and can't be rewritten safely.");
}

TEST(SameGif, OnlyCommentsMayDiffer) {
  const Bytes a = WithComments("gif_anim.gif", {L"c"});
  const Parsed p = Parse(a);
  ASSERT_GE(p.blocks.size(), 3u);
  const meta::detail::GifBlock& picture = p.blocks.back();
  struct Case {
    const char* name;
    Bytes b;
    bool same;
  };
  Bytes changedBlock = a;
  // end is one past the block, so end - 2 is still inside the last picture block.
  changedBlock[static_cast<std::size_t>(picture.end) - 2] ^= 0x01;
  Bytes changedHeader = a;
  changedHeader[8] ^= 0x01;  // logical screen height
  Bytes changedTail = a;
  // A single zero byte after the trailer is already enough to make the two files count as
  // different.
  changedTail.push_back(0);
  Bytes noTrailer = a;
  noTrailer.pop_back();
  // Both the changed-comment case and the comment-gone case differ only in comment blocks, so
  // SameGif treats each of them as the same file.
  const std::vector<Case> cases = {
      {"comment changed", WithComments("gif_anim.gif", {L"other"}), true},
      {"comment gone", ReadBytes(Fixture("gif_anim.gif")), true},
      {"a picture block changed", changedBlock, false},
      {"the header changed", changedHeader, false},
      {"bytes after the trailer", changedTail, false},
      {"no trailer", noTrailer, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameGif(a, c.b), c.same) << c.name;
}

}  // namespace
