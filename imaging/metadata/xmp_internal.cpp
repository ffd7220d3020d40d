// Packet trimming and the search for rdf:RDF, shared by the XMP reader and
// the packet editor.
#include "imaging/metadata/xmp_internal.h"

#include "imaging/byte_reader.h"

namespace img::xmp {

// The size limit is checked before any trimming, so an oversized packet gives an empty view even
// when most of it is padding. Trailing bytes are dropped from the end until one is not NUL, space,
// CR, LF or tab.
std::string_view TrimmedPacket(std::string_view packet) {
  if (packet.size() > kMaxPacketBytes) return {};
  if (packet.substr(0, 3) == "\xEF\xBB\xBF") packet.remove_prefix(3);
  while (!packet.empty()) {
    const char last = packet.back();
    if (last != '\0' && last != ' ' && last != '\n' && last != '\r' && last != '\t') break;
    packet.remove_suffix(1);
  }
  return packet;
}

// Packets under 4 bytes or over the limit come back unchanged.
std::string_view Utf8Packet(std::string_view packet, std::string* storage) {
  if (packet.size() < 4 || packet.size() > kMaxPacketBytes) return packet;
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(packet[i]); };
  bool big = false;
  std::size_t at = 0;
  // FE FF and FF FE are byte order marks and are skipped. Without a mark, the zero byte before or
  // after the first "<" tells the byte order.
  if (b(0) == 0xFE && b(1) == 0xFF) {
    big = true;
    at = 2;
  } else if (b(0) == 0xFF && b(1) == 0xFE) {
    at = 2;
  } else if (b(0) == 0 && b(1) == '<') {
    big = true;
  } else if (!(b(0) == '<' && b(1) == 0)) {
    return packet;
  }
  storage->clear();
  storage->reserve(packet.size() / 2 + packet.size() / 4);
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return Load16(reinterpret_cast<const std::uint8_t*>(packet.data()) + i, big);
  };
  // Encodes one code point as 1 to 4 UTF-8 bytes. For example, U+00E9 becomes C3 A9.
  auto put = [&](std::uint32_t c) {
    if (c < 0x80) {
      storage->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      storage->push_back(static_cast<char>(0xC0 | c >> 6));
      storage->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      storage->push_back(static_cast<char>(0xE0 | c >> 12));
      storage->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      storage->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      storage->push_back(static_cast<char>(0xF0 | c >> 18));
      storage->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      storage->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      storage->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  // A trailing odd byte is never read.
  for (std::size_t i = at; i + 1 < packet.size(); i += 2) {
    std::uint32_t c = unit(i);
    // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the next unit is
    // not a low surrogate, it is left for the next pass.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < packet.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    put(c);
  }
  return *storage;
}

// Matches on the local name only; the namespace is checked later by Walk::Root.
pugi::xml_node FindRdf(const pugi::xml_document& doc) {
  pugi::xml_node n = doc.first_child();
  int depth = 1;
  while (n) {
    if (n.type() == pugi::node_element && LocalOf(n.name()) == "RDF") return n;
    if (depth < kMaxRdfSearchDepth && n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    // Climbs until a sibling exists; depth 0 means the top level is used up.
    while (!n.next_sibling()) {
      n = n.parent();
      if (--depth == 0) return {};
    }
    n = n.next_sibling();
  }
  return {};
}

}  // namespace img::xmp
