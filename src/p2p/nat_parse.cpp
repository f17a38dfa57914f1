/*
 * Builds the requests of port mapping and reads its answers, working on text and bytes alone
 * without touching the network. An SSDP answer gives description URLs, each checked against its
 * sender; the description is parsed into a tree of devices, searched for a WAN service, and that
 * service's control URL is resolved against the description's. SOAP answers are flattened into a
 * map of element texts. The two XML readers drive expat through callbacks that share a state
 * object holding a stack of open elements. The NAT-PMP and route readers stand apart and return an
 * empty result for input they can't use.
 */
#include "p2p/nat_parse.h"

#include <expat.h>

#include <charconv>
#include <climits>

#include "base/strings.h"
#include "net/addr.h"

namespace kwo::p2p {
namespace {

// Keeps empty pieces: text without sep gives one piece, and text ending in sep gives a last empty
// one. The pieces are views into s, and sep must not be empty or the loop would not advance.
std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of white space and, unlike splitOn, never yields an empty piece, so columns
// padded with several blanks keep their index.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Dotted text of an IPv4 address (also one written IPv4-mapped), or nullopt.
std::optional<net::IP> ipv4Of(std::string_view s) {
  auto ip = net::ParseIP(s);
  if (!ip || !ip->Is4()) return std::nullopt;
  return ip;
}

// Drops a namespace prefix, so "s:Body" gives "Body". The parsers are created without namespace
// handling and hand over names as written, and devices differ in the prefixes they use.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  if (const size_t i = n.rfind(':'); i != std::string_view::npos) n.remove_prefix(i + 1);
  return n;
}

// One expat parser, released on every path.
class Parser {
 public:
  // Creation can fail for lack of memory and leave a null handle; callers test get() before using
  // it.
  Parser() : p_(XML_ParserCreate(nullptr)) {}
  ~Parser() {
    if (p_ != nullptr) XML_ParserFree(p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  XML_Parser get() const { return p_; }

 private:
  XML_Parser p_;
};

// ---- device description ----

struct descFrame {
  // The kind decides which child elements mean something. Device and list frames use dev, Service
  // frames use svc, and Field frames use field, the string that receives the text when the element
  // closes.
  enum Kind { Root, Device, ServiceList, Service, DeviceList, Field, Other } kind = Other;
  deviceDesc* dev = nullptr;
  serviceDesc* svc = nullptr;
  std::string* field = nullptr;
  std::string text;
};

descFrame frame(descFrame::Kind k, deviceDesc* dev = nullptr, serviceDesc* svc = nullptr,
                std::string* field = nullptr) {
  descFrame f;
  f.kind = k;
  f.dev = dev;
  f.svc = svc;
  f.field = field;
  return f;
}

// What the description callbacks share. The stack mirrors the open elements, and its pointers lead
// into root, so root must stay in place until parsing is over.
struct descState {
  XML_Parser parser = nullptr;
  rootDesc root;
  std::vector<descFrame> stack;
  std::string refused;  // why the parse was stopped, when it was
};

// The first reason is kept. Stopping makes XML_Parse report failure, and parseDeviceDescription
// then prefers this text to expat's general one.
void descStop(descState* st, std::string why) {
  if (st->refused.empty()) st->refused = std::move(why);
  XML_StopParser(st->parser, XML_FALSE);
}

void XMLCALL descStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<descState*>(user);
  // The limit also bounds the recursion of findWANIPService, since each nested device costs
  // elements on this stack.
  if (st->stack.size() >= kMaxDescriptionDepth) return descStop(st, "elements nested too deep");
  const std::string_view n = localName(name);
  // An unknown element becomes Other, and its children do too, so a "serviceType" is picked up
  // only directly inside a service that lies in a device's serviceList.
  descFrame f = frame(descFrame::Other);
  if (st->stack.empty()) {
    // The outermost element is accepted under any name.
    f.kind = descFrame::Root;
  } else {
    descFrame& top = st->stack.back();
    switch (top.kind) {
      case descFrame::Root:
        if (n == "device") f = frame(descFrame::Device, &st->root.Device);
        break;
      case descFrame::Device:
        if (n == "deviceType") f = frame(descFrame::Field, nullptr, nullptr, &top.dev->DeviceType);
        if (n == "serviceList") f = frame(descFrame::ServiceList, top.dev);
        if (n == "deviceList") f = frame(descFrame::DeviceList, top.dev);
        break;
      case descFrame::ServiceList:
        if (n == "service") {
          // Growing the vector may move its elements, but no pointer to an earlier service is left
          // then: a list is on top of the stack only when its previous entry has been closed and
          // popped. The same holds for Devices below.
          top.dev->Services.emplace_back();
          f = frame(descFrame::Service, top.dev, &top.dev->Services.back());
        }
        break;
      case descFrame::DeviceList:
        if (n == "device") {
          top.dev->Devices.emplace_back();
          f = frame(descFrame::Device, &top.dev->Devices.back());
        }
        break;
      case descFrame::Service:
        if (n == "serviceType") f = frame(descFrame::Field, nullptr, nullptr, &top.svc->ServiceType);
        if (n == "controlURL") f = frame(descFrame::Field, nullptr, nullptr, &top.svc->ControlURL);
        break;
      case descFrame::Field:
      case descFrame::Other:
        break;
    }
  }
  st->stack.push_back(std::move(f));
}

void XMLCALL descEnd(void* user, const XML_Char*) {
  auto* st = static_cast<descState*>(user);
  descFrame& top = st->stack.back();
  // The text is assigned at the closing tag, once it is complete, with surrounding white space
  // removed. When an element is repeated, the last one counts.
  if (top.kind == descFrame::Field) *top.field = std::string(TrimSpace(top.text));
  st->stack.pop_back();
}

void XMLCALL descText(void* user, const XML_Char* s, int len) {
  auto* st = static_cast<descState*>(user);
  // expat may deliver one run of text in several calls, hence the append. Text outside the known
  // fields is dropped, including text in a child element of a field.
  if (!st->stack.empty() && st->stack.back().kind == descFrame::Field) st->stack.back().text.append(s, size_t(len));
}

// A document type declaration could define entities; the documents read here never need one.
void XMLCALL refuseDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  descStop(static_cast<descState*>(user), "document type declarations are not read");
}

// ---- SOAP answer ----

struct soapState {
  XML_Parser parser = nullptr;
  // Local names of the open elements, innermost last.
  std::vector<std::string> stack;
  // Text collected since the last markup token; soapFlush assigns and clears it.
  std::string pending;
  std::map<std::string, std::string> out;
};

// Character data ends at every markup token; its trimmed text belongs to the innermost open element.
void soapFlush(soapState* st) {
  if (!st->stack.empty()) {
    const std::string_view t = TrimSpace(st->pending);
    // Blank text between elements makes no entry. A name that occurs again, or text continued
    // after a comment, replaces the earlier value.
    if (!t.empty()) st->out[st->stack.back()] = std::string(t);
  }
  st->pending.clear();
}

void XMLCALL soapStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<soapState*>(user);
  // Flushing before the push credits the text so far to the parent; flushing afterwards would file
  // it under the new element.
  soapFlush(st);
  st->stack.emplace_back(localName(name));
}
void XMLCALL soapEnd(void* user, const XML_Char*) {
  auto* st = static_cast<soapState*>(user);
  // The flush must come before the pop, while the closing element is still on top: for <A>x</A>
  // this is the step that stores A = x.
  soapFlush(st);
  st->stack.pop_back();
}
void XMLCALL soapText(void* user, const XML_Char* s, int len) {
  static_cast<soapState*>(user)->pending.append(s, size_t(len));
}
void XMLCALL soapMarkup(void* user, const XML_Char*) { soapFlush(static_cast<soapState*>(user)); }
void XMLCALL soapPI(void* user, const XML_Char*, const XML_Char*) { soapFlush(static_cast<soapState*>(user)); }
void XMLCALL soapCdata(void* user) { soapFlush(static_cast<soapState*>(user)); }
void XMLCALL soapDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* st = static_cast<soapState*>(user);
  // A document type comes before the root element, so stopping here leaves the answer's map empty.
  XML_StopParser(st->parser, XML_FALSE);
}

// Feeds body to p in one final call; bodies here are capped far below INT_MAX.
bool feed(XML_Parser p, std::string_view body) {
  if (body.size() > size_t(INT_MAX)) return false;
  // The final flag makes a missing end an error, so a description cut off at the client's size
  // limit is refused rather than read in part.
  return XML_Parse(p, body.data(), int(body.size()), XML_TRUE) == XML_STATUS_OK;
}

// ---- URLs ----

// Path escaping: what a path may hold stays, everything else (the query and fragment marks too)
// becomes %XX.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that bytes from 0x80 up give hex digits from 0 to 15; a signed value
  // would index outside kHex. A blank, 0x20, becomes "%20".
  for (const unsigned char c : p) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// RFC 3986 merge and dot-segment removal as URL resolution does it.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative reference replaces what follows the last slash of the base: "/desc/root.xml" with
    // "ctl/x" gives "/desc/ctl/x". A base without a slash contributes nothing.
    const size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  // True while dst holds just its opening slash and the next element needs no separator. For
  // "/ctl/x" the empty element before the first slash clears it, so dst grows to "//ctl/x", and
  // the doubled slash is cut at the end.
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t i = remaining.find('/');
    found = i != std::string_view::npos;
    elem = found ? remaining.substr(0, i) : remaining;
    remaining = found ? remaining.substr(i + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last element: "/a/b/../c" stands at "//a/b" here, goes back to "//a" and ends as
      // "/a/c". With nothing left to drop the path stays at the root, so "/../c" gives "/c".
      const std::string str = dst.substr(1);
      const size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in a dot segment names a directory, so "/a/." becomes "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// The parts of a URL. All but the scheme are views into the text given to splitURL, which must
// outlive them. The flags tell an empty query or fragment from an absent one.
struct urlParts {
  std::string scheme;  // lower case
  std::string_view authority, path, query, fragment;
  bool hasQuery = false, hasFragment = false;
};

std::optional<urlParts> splitURL(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  urlParts u;
  u.scheme = ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  u.authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment is cut off before the query is looked for, because a fragment may itself contain
  // a question mark: "/a#b?c" has the fragment "b?c" and no query.
  if (const size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = rest.substr(h + 1);
    u.hasFragment = true;
    rest = rest.substr(0, h);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  u.path = rest;
  return u;
}

}  // namespace

// MX lets devices spread their answers over 2 seconds, which has to stay below the 3 second window
// of ssdpDiscover or late answers would be missed. The blank line at the end closes the request.
std::string ssdpSearchRequest() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

std::vector<std::string> ssdpLocations(std::string_view answer) {
  std::vector<std::string> out;
  for (const std::string_view line : splitOn(answer, "\r\n")) {
    // Header names are compared without regard to case; 9 is the length of "location:". Lines of
    // other headers and the status line are passed over.
    if (line.size() < 9 || ToLowerASCII(line.substr(0, 9)) != "location:") continue;
    out.emplace_back(TrimSpace(line.substr(9)));
  }
  return out;
}

// True only when the URL is http or https and its host is a literal IP address equal to sender.
// Host names are refused, as nothing is resolved here.
bool locationNamesSender(std::string_view url, std::string_view sender) {
  // Only plain printable text: nothing a URL parser could read differently from this check.
  for (const char c : url) {
    // Bytes above 0x7f fail whether char is signed or not: as negative values they fall under the
    // first test, as positive ones under the second.
    if (c <= ' ' || c >= 0x7f || c == '\\') return false;
  }
  auto u = splitURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  std::string_view a = u->authority;
  // User information before "@" is refused, since the text in front of it could be taken for the
  // host.
  if (a.find('@') != std::string_view::npos || a.empty()) return false;
  std::string_view host, port;
  if (a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view tail = a.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return false;
      port = tail.substr(1);
    }
  } else {
    const size_t c = a.find(':');
    host = a.substr(0, c);
    if (c != std::string_view::npos) {
      port = a.substr(c + 1);
      // A second colon means an IPv6 address without brackets, where host and port can't be told
      // apart.
      if (port.find(':') != std::string_view::npos) return false;
    }
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const auto h = net::ParseIP(host);
  const auto s = net::ParseIP(sender);
  // Compared as parsed addresses, so two spellings of the same address count as equal.
  return h && s && *h == *s;
}

Result<rootDesc> parseDeviceDescription(std::string_view body) {
  Parser p;
  if (p.get() == nullptr) return Fail(Error(ErrDeviceDescription, "no XML parser"));
  descState st;
  st.parser = p.get();
  // The callbacks receive this address, so st must not move until feed returns.
  XML_SetUserData(p.get(), &st);
  XML_SetElementHandler(p.get(), descStart, descEnd);
  XML_SetCharacterDataHandler(p.get(), descText);
  XML_SetStartDoctypeDeclHandler(p.get(), refuseDoctype);
  // A failure discards whatever was read so far; callers get a complete description or an error.
  if (!feed(p.get(), body)) {
    if (!st.refused.empty()) return Fail(Error(ErrDeviceDescription, st.refused));
    return Fail(Error(ErrDeviceDescription, XML_ErrorString(XML_GetErrorCode(p.get()))));
  }
  return std::move(st.root);
}

// Looks through the device's own services in document order, then depth first through its embedded
// devices. Matching a part of the type accepts any version suffix. The result is a copy and
// doesn't depend on the tree.
std::optional<serviceDesc> findWANIPService(const deviceDesc& device) {
  for (const auto& s : device.Services) {
    if (s.ServiceType.find("WANIPConnection") != std::string::npos ||
        s.ServiceType.find("WANPPPConnection") != std::string::npos) {
      return s;
    }
  }
  for (const auto& d : device.Devices) {
    if (auto s = findWANIPService(d)) return s;
  }
  return std::nullopt;
}

// The scheme and authority are always those of base: ref is treated as a path even if it looks
// like a full URL. An empty ref gives base back with its query and fragment; a base without "://"
// gives ref unchanged.
std::string resolveControlURL(std::string_view base, std::string_view ref) {
  auto u = splitURL(base);
  if (!u) return std::string(ref);
  std::string out = u->scheme + "://" + std::string(u->authority) + resolvePath(u->path, escapePath(ref));
  if (ref.empty()) {
    if (u->hasQuery) out += "?" + std::string(u->query);
    if (u->hasFragment) out += "#" + std::string(u->fragment);
  }
  return out;
}

std::string soapRequestBody(std::string_view serviceType, std::string_view action,
                            const std::vector<std::pair<std::string, std::string>>& args) {
  std::string b = "<?xml version=\"1.0\"?>"
                  "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  b += "<u:" + std::string(action) + " xmlns:u=\"" + std::string(serviceType) + "\">";
  // The arguments keep the order of the list, which is why they arrive as pairs in a vector and
  // not as a map.
  for (const auto& [k, v] : args) b += "<" + k + ">" + v + "</" + k + ">";
  b += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return b;
}

std::map<std::string, std::string> scanSOAPAnswer(std::string_view body) {
  Parser p;
  if (p.get() == nullptr) return {};
  soapState st;
  st.parser = p.get();
  XML_SetUserData(p.get(), &st);
  XML_SetElementHandler(p.get(), soapStart, soapEnd);
  XML_SetCharacterDataHandler(p.get(), soapText);
  XML_SetCommentHandler(p.get(), soapMarkup);
  XML_SetProcessingInstructionHandler(p.get(), soapPI);
  // The start and the end of a CDATA section both flush, so its content is stored apart from the
  // text around it.
  XML_SetCdataSectionHandler(p.get(), soapCdata, soapCdata);
  XML_SetStartDoctypeDeclHandler(p.get(), soapDoctype);
  (void)feed(p.get(), body);  // a malformed answer only ends the scan
  // After a scan that ended early, this credits the waiting text to the innermost element still
  // open; after a complete document the stack is empty and nothing is stored.
  soapFlush(&st);
  return std::move(st.out);
}

// Version 0, operation 2 for TCP, two reserved bytes, then the internal port, the external port
// wanted and the lifetime, high byte first. Port 9000 (0x2328) is sent as 35, 40 twice, and 1800
// seconds as 0, 0, 7, 8.
std::array<uint8_t, 12> natpmpMapRequest(uint16_t port, uint32_t lifetimeSeconds) {
  return {0,
          2,
          0,
          0,
          uint8_t(port >> 8),
          uint8_t(port),
          uint8_t(port >> 8),
          uint8_t(port),
          uint8_t(lifetimeSeconds >> 24),
          uint8_t(lifetimeSeconds >> 16),
          uint8_t(lifetimeSeconds >> 8),
          uint8_t(lifetimeSeconds)};
}

std::array<uint8_t, 2> natpmpAddrRequest() { return {0, 0}; }

std::optional<uint16_t> natpmpMappedPort(ByteSpan a) {
  // An answer carries the operation plus 128, here 130, and a result code in bytes 2 and 3 that
  // must be zero. The size test comes first, so the indexing stays in range.
  if (a.size() < 12 || a[1] != 130 || a[2] != 0 || a[3] != 0) return std::nullopt;
  // The granted port, high byte first: 35 and 40 give 35 * 256 + 40 = 9000.
  return uint16_t(a[10] << 8 | a[11]);
}

std::optional<std::string> natpmpExternalIP(ByteSpan a) {
  // Operation 0 is answered with 128; the test keeps a mapping answer from being read as an
  // address. The address fills bytes 8 to 11 in written order.
  if (a.size() < 12 || a[1] != 128 || a[2] != 0 || a[3] != 0) return std::nullopt;
  return net::IP::V4(a[8], a[9], a[10], a[11]).String();
}

std::string parseGatewayFromText(std::string_view text) {
  for (const std::string_view raw : splitOn(text, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    const auto f = fields(line);
    // Stops one short of the end because the address is looked for in the field after "via".
    for (size_t i = 0; i + 1 < f.size(); i++) {
      if (ToLowerASCII(f[i]) != "via") continue;
      if (auto ip = ipv4Of(f[i + 1])) return ip->String();
    }
    // Without a usable "via", only lines that mention a default route are searched for an address.
    if (line.find("default") == std::string_view::npos && line.find("0.0.0.0") == std::string_view::npos) continue;
    for (const auto& field : f) {
      auto ip = ipv4Of(field);
      if (ip && !ip->IsLoopback() && !ip->IsUnspecified()) return ip->String();
    }
  }
  return "";
}

std::string gatewayFromRouteTable(std::string_view text) {
  const auto lines = splitOn(text, "\n");
  // Starts at 1 because the first line holds the column titles. The second column is the
  // destination, all zeros for the default route, and the third is the gateway.
  for (size_t i = 1; i < lines.size(); i++) {
    const auto f = fields(lines[i]);
    if (f.size() < 3 || f[1] != "00000000") continue;
    const std::string_view hex = f[2];
    uint32_t v = 0;
    if (hex.empty() || hex.front() == '+' || hex.front() == '-') continue;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    // The whole field must be hexadecimal and fit 32 bits; otherwise the search goes on with the
    // next line.
    if (ec != std::errc() || ptr != hex.data() + hex.size()) continue;
    // The lowest byte of the number is the first of the address: "0100000A" reads as 0x0100000A
    // and gives the bytes 10, 0, 0, 1.
    return net::IP::V4(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)).String();
  }
  return "";
}

}  // namespace kwo::p2p
