/*
 * Runs the parser's six operations on documents built in memory and checks the decoded structures,
 * the error texts and the captured log lines. The fixture's Parse helper wraps a string in a
 * stream and calls the chosen operation; where the stream itself matters, a test builds its own,
 * held in memory or handed over slowly by TrickleBuf. bigConfig makes documents that cross read
 * steps, and op() gives the operations one signature so that case tables can mix them. Failures
 * come in three kinds with different texts: element not found, decoding error and failed
 * validation.
 */
#include "internal/vendor/native_xml_document_parser.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/logging/testing/log_capture.h"

namespace vendor {
namespace {

using logging::testing::LogCapture;

// GoogleTest builds a new fixture for each test, so the captured log starts afresh there. Tests
// that loop over cases call log_.Clear() themselves, otherwise the counts of one case would
// include the lines of the case before.
class ParserTest : public ::testing::Test {
 protected:
  // T is deduced from the member pointer, so a call names just the operation and gets that
  // operation's result type back.
  template <typename T>
  base::Result<T> Parse(base::Result<T> (NativeXMLDocumentParser::*op)(std::istream&) const,
                        const std::string& xml) {
    std::istringstream in(xml);
    return (parser_.*op)(in);
  }
  NativeXMLDocumentParser parser_;
  LogCapture log_;
};

// The raw string starts right at the XML declaration because XML allows nothing before it. The
// document mixes prefixed and plain names, an unknown attribute, a Signal nested in a Signal, a
// Signals list under another parent and a second Config after the root, each of which must leave
// the result unchanged.
constexpr const char* kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- measurement specification -->
<root xmlns:v="urn:vendor"><v:Config name="train" version="7" datum="2024-01-02" author="me"
    projectname="p" guid="g-1" unknown="x">
  <v:Signals>
    <v:Signal signalid="1" name="Frame_Version_Header_0" conid="0" byteoffset="0" bitoffset="0"
        bitanzahl="16" desc="d" scale="1" unit="V" display="x" group="g" iectype="WORD" offset="0"/>
    <Signal signalid=" 2 " name="B" conid="+1" byteoffset="12 " bitanzahl="1" iectype="BOOL">
      <Signal signalid="99" name="nested, not a signal of the list"/>
    </Signal>
    <Signal signalid="3" name="C" conid="-1" byteoffset="" iectype="INT"/>
  </v:Signals>
  <Other><Signals><Signal signalid="100"/></Signals></Other>
</v:Config></root>
<Config version="second, never read"/>)";

TEST_F(ParserTest, ConfigDecodesFirstMatchAtAnyDepthByLocalName) {
  auto config = Parse(&NativeXMLDocumentParser::ParseConfig, kConfig);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->Name, "train");
  EXPECT_EQ(config->Version, "7");
  EXPECT_EQ(config->Date, "2024-01-02");
  EXPECT_EQ(config->Author, "me");
  EXPECT_EQ(config->ProjectName, "p");
  EXPECT_EQ(config->Guid, "g-1");
  // Three, not five: signal 99 sits inside another Signal and signal 100 under "Other", and
  // neither belongs to the element's own Signals list.
  ASSERT_EQ(config->Signals.Signal.size(), 3u);
  // The initializer is positional, in the field order of Signal: id, name, connection, byte
  // offset, bit offset, bit count, then the texts. The attributes conid, byteoffset and bitoffset
  // are all 0 here, so a mix-up among them would show in the later signals rather than in this
  // one.
  Signal want0{1, "Frame_Version_Header_0", 0, 0, 0, 16, "d", "1", "V", "x", "g", "WORD", "0"};
  EXPECT_EQ(config->Signals.Signal[0], want0);
  const Signal& b = config->Signals.Signal[1];
  EXPECT_EQ(b.SignalId, 2);
  EXPECT_EQ(b.ConId, 1);
  EXPECT_EQ(b.ByteOffset, 12);  // blanks around integers are allowed
  EXPECT_EQ(b.BitOffset, 0);    // missing integer reads as 0
  EXPECT_EQ(b.IECType, "BOOL");
  const Signal& c = config->Signals.Signal[2];
  EXPECT_EQ(c.ConId, -1);
  EXPECT_EQ(c.ByteOffset, 0);  // empty integer reads as 0
}

// The first document has its malformed tail in the same small input as the element, so the parser
// must stop at the end tag within a step. The second checks that it also stops asking the stream
// for more.
TEST_F(ParserTest, NothingAfterTheElementIsRead) {
  // Malformed bytes after the element's end tag do not matter.
  auto header = Parse(&NativeXMLDocumentParser::ParseHeader,
                      "<a><Header operator=\"op\"/><Header operator=\"second\"/></a><<<&&&");
  ASSERT_TRUE(header.has_value()) << header.error().Text();
  EXPECT_EQ(header->Operator, "op");

  // The stream is not read to its end either (large trailer stays unread).
  std::string doc = "<Header operator=\"op\"></Header>" + std::string(1 << 20, ' ');
  // The element takes 31 bytes and the blanks 1048576, so the document is 31 bytes longer than the
  // largest first step of 1 MiB and a parser that stops in time leaves at least those unread.
  std::istringstream in(doc);
  ASSERT_TRUE(parser_.ParseHeader(in).has_value());
  // tellg() returns -1 on a failed stream, which would satisfy the comparison below without
  // proving anything, so the stream state is checked first.
  ASSERT_TRUE(in.good());
  EXPECT_LT(in.tellg(), static_cast<std::streamoff>(doc.size()));
}

TEST_F(ParserTest, StreamThatThrowsAtItsEnd) {
  std::istringstream in("<Header operator=\"op\"/>");
  // With this mask, a read that runs past the end throws instead of just setting failbit. The
  // parser has to cope with that, as the element was complete before the end was reached.
  in.exceptions(std::ios::failbit | std::ios::badbit);
  auto header = parser_.ParseHeader(in);
  ASSERT_TRUE(header.has_value()) << header.error().Text();
  EXPECT_EQ(header->Operator, "op");

  // Here the end tag is missing, so the parser needs more input and meets the end of the stream.
  // The outcome must be an error result; an exception leaving ParseHeader would fail the test.
  std::istringstream cut("<Header operator=\"op\">");
  cut.exceptions(std::ios::failbit | std::ios::badbit);
  EXPECT_FALSE(parser_.ParseHeader(cut).has_value());
}

// A stream that says nothing about what it holds and hands its bytes over a
// few at a time, as a pipe or socket would: the parser then reads it in
// small steps and parses each step as more input follows.
class TrickleBuf : public std::streambuf {
 public:
  // No get area is set up, so the first read goes straight to underflow().
  explicit TrickleBuf(std::string data) : data_(std::move(data)) {}
  // Counts the bytes handed to the get area, which can be a few more than the reader has taken,
  // since a chunk is counted as soon as it is offered.
  size_t Consumed() const { return pos_; }

 protected:
  // Called when the get area is used up. It exposes the next chunk of at most 7 bytes and returns
  // its first character without consuming it, as the streambuf contract asks; 23 bytes arrive as
  // 7, 7, 7 and 2. The get area points into data_, which therefore must not change while the
  // buffer is in use.
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    size_t n = std::min<size_t>(7, data_.size() - pos_);
    setg(data_.data() + pos_, data_.data() + pos_, data_.data() + pos_ + n);
    pos_ += n;
    // to_int_type keeps a byte of 0xFF distinct from eof(), which a plain conversion from a signed
    // char would not.
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A measurement specification of `count` signals, one per line, then `last`
// inside "Signals" and `tail` after it.
std::string bigConfig(int count, const std::string& tail, const std::string& last = "") {
  std::string xml = "<?xml version=\"1.0\"?>\n<Config name=\"big\" version=\"3\"><Signals>\n";
  for (int i = 0; i < count; ++i) {
    // A line has more than 100 bytes, so 500 signals exceed 16 KiB and 12000 exceed 1 MiB.
    // Shortening the format could bring the large cases back within one step and empty the test of
    // its purpose.
    xml += fmt::format(
        "  <Signal signalid=\"{}\" name=\"Signal_{}\" conid=\"{}\" byteoffset=\"{}\" "
        "bitanzahl=\"16\" desc=\"d{}\" iectype=\"WORD\"/>\n",
        i, i, i % 5, 2 * i, i);
  }
  // Config is left open on purpose: the caller closes it in `tail`, or leaves it out to get a
  // truncated document.
  return xml + last + "</Signals>" + tail;
}

TEST_F(ParserTest, SameResultWhateverTheStreamHandsOverAtOnce) {
  // Documents past one read step of every kind of stream (16 KiB for a
  // trickling one, 1 MiB for one held in memory), so that the element and
  // the errors lie beyond the first step.
  struct Case {
    std::string name;
    std::string doc;
    size_t signals;        // 0: the parse fails
    bool numbered = true;  // made by bigConfig
  };
  // The failing cases put their fault at the very end, behind the valid signals, so the error
  // arises after several steps at least on the trickling stream. The bad integer comes after 12000
  // signals and so lies past the first step of the in-memory stream too.
  const Case cases[] = {
      {"small", kConfig, 3, false},
      {"past 16 KiB", bigConfig(500, "</Config><<<&&&"), 500},
      {"past 1 MiB", bigConfig(12000, "</Config>"), 12000},
      {"unclosed past 16 KiB", bigConfig(500, ""), 0},
      {"malformed on a late line", bigConfig(500, "<a></b></Config>"), 0},
      {"bad integer past 1 MiB", bigConfig(12000, "</Config>", "<Signal byteoffset=\"x\"/>"), 0},
  };
  for (const auto& c : cases) {
    std::istringstream whole(c.doc);
    auto fromMemory = parser_.ParseConfig(whole);
    TrickleBuf buf(c.doc);
    std::istream trickle(&buf);
    auto fromTrickle = parser_.ParseConfig(trickle);
    // Both streams must fail, and with equal texts: a line count that restarted with each step
    // would give different numbers for the two.
    if (c.signals == 0) {
      ASSERT_FALSE(fromMemory.has_value()) << c.name;
      ASSERT_FALSE(fromTrickle.has_value()) << c.name;
      // Same text, line numbers included.
      EXPECT_EQ(fromMemory.error().Text(), fromTrickle.error().Text()) << c.name;
      continue;
    }
    ASSERT_TRUE(fromMemory.has_value()) << c.name << ": " << fromMemory.error().Text();
    ASSERT_TRUE(fromTrickle.has_value()) << c.name << ": " << fromTrickle.error().Text();
    EXPECT_EQ(fromMemory->Version, fromTrickle->Version) << c.name;
    ASSERT_EQ(fromMemory->Signals.Signal.size(), c.signals) << c.name;
    EXPECT_EQ(fromMemory->Signals.Signal, fromTrickle->Signals.Signal) << c.name;
    // kConfig has its own signal names and offsets, so the formulas below do not apply to it.
    if (!c.numbered) continue;
    // The last signal shows that nothing was lost or doubled where steps meet. For 500 signals it
    // is Signal_499 at byte offset 998.
    const Signal& last = fromMemory->Signals.Signal.back();
    EXPECT_EQ(last.Name, fmt::format("Signal_{}", c.signals - 1)) << c.name;
    EXPECT_EQ(last.ByteOffset, 2 * static_cast<int64_t>(c.signals - 1)) << c.name;
  }

  // Malformed lines give the same line number either way.
  std::string late = bigConfig(500, "<a></b></Config>");
  std::istringstream in(late);
  auto err = parser_.ParseConfig(in);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Text().starts_with("XML syntax error on line 503:"))
      << err.error().Text();

  // A trickling stream is not read to its end either.
  std::string trailer = "<Header operator=\"op\"/>" + std::string(1 << 20, ' ');
  // The element fills the first 23 bytes and is followed by 1 MiB of blanks, so the parser has
  // what it needs after its first step.
  TrickleBuf buf(trailer);
  std::istream trickle(&buf);
  ASSERT_TRUE(parser_.ParseHeader(trickle).has_value());
  EXPECT_LT(buf.Consumed(), trailer.size());
}

// `parse` is the operation wrapped by op(), `wanted` the local name it looks for, `error` the
// exact text it gives when that name is not found.
struct NotFoundCase {
  std::string name;
  std::function<base::Status(const NativeXMLDocumentParser&, std::istream&)> parse;
  std::string wanted;
  std::string error;
};

// Drops the decoded value and keeps just success or the error, so that operations with different
// result types fit in one table. The member pointer is captured by value, because the returned
// function outlives this call.
template <typename T>
std::function<base::Status(const NativeXMLDocumentParser&, std::istream&)> op(
    base::Result<T> (NativeXMLDocumentParser::*f)(std::istream&) const) {
  return [f](const NativeXMLDocumentParser& p, std::istream& in) -> base::Status {
    auto r = (p.*f)(in);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

// Runs 6 operations on 9 documents each. Text that is empty, malformed, cut off or in another
// encoding before the wanted start tag must give the same error as a well-formed document without
// the element.
TEST_F(ParserTest, MissingElementGivesEachOperationsNotFoundText) {
  const NotFoundCase ops[] = {
      {"Config", op(&NativeXMLDocumentParser::ParseConfig), "Config", "element Config not found"},
      {"DDT", op(&NativeXMLDocumentParser::ParseDiagnosticDataTransmission),
       "DiagnosticDataTransmission",
       "root element 'DiagnosticDataTransmission' not present in xml"},
      {"Header", op(&NativeXMLDocumentParser::ParseHeader), "Header", "element Header not found"},
      {"HeaderSpec", op(&NativeXMLDocumentParser::ParseHeaderSpec), "HeaderSpec",
       "element HeaderSpec not found"},
      {"OpData", op(&NativeXMLDocumentParser::ParseOpDataSpecification), "opdata_specification",
       "element opdata_specification not found"},
      {"StatusInfo", op(&NativeXMLDocumentParser::ParseStatusInfo), "StatusInfo",
       "element StatusInfo not found"},
  };
  for (const auto& o : ops) {
    // The name is spliced into the documents, so that most of them do contain it, in a place or an
    // encoding where it must not be accepted. The byte order mark case passes its length
    // explicitly, since the string would otherwise end at its zero byte.
    const std::string w = o.wanted;
    // Each document lacks a readable wanted element.
    const std::string docs[] = {
        "",
        "not xml at all",
        "<root><other/></root>",
        "<root><" + w + "x/></root>",                      // another local name
        "<root><" + std::string("lower") + "/>",           // truncated before the element
        "<root><a></b><" + w + " version=\"1\"/></root>",  // malformed before the element
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><" + w + " version=\"1\"/>",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><" + w + " version=\"1\"/>",
        std::string("\xff\xfe<\0", 4) + w,  // UTF-16LE byte order mark
    };
    for (const auto& doc : docs) {
      std::istringstream in(doc);
      auto st = o.parse(parser_, in);
      ASSERT_FALSE(st.has_value()) << o.name << " accepted: " << doc;
      EXPECT_EQ(st.error().Text(), o.error) << o.name << ": " << doc;
    }
  }
  // A lower-case utf-8 declaration is UTF-8.
  EXPECT_TRUE(Parse(&NativeXMLDocumentParser::ParseHeader,
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Header operator=\"\xc3\xa4\"/>")
                  .has_value());
}

// In Latin-1 the byte 0xE4 is a letter, but in this place it is not valid UTF-8. The declared
// encoding must settle the matter before the parser gets to that byte, or the outcome would be a
// syntax error with a log line.
TEST_F(ParserTest, Latin1CountersDocumentIsNotPresent) {
  auto ddt = Parse(&NativeXMLDocumentParser::ParseDiagnosticDataTransmission,
                   "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                   "<DiagnosticDataTransmission><OperatingData><OpDat id=\"1\" val=\"\xe4\"/>"
                   "</OperatingData></DiagnosticDataTransmission>");
  ASSERT_FALSE(ddt.has_value());
  EXPECT_EQ(ddt.error().Text(), "root element 'DiagnosticDataTransmission' not present in xml");
  EXPECT_EQ(log_.Lines().size(), 0u);  // not found is not a decoding error
}

// Feeds one attribute text at a time through byteoffset and checks both the value and the error
// wording.
TEST_F(ParserTest, IntegerAttributesAndDecodingErrors) {
  struct Case {
    std::string attr;
    std::string error;  // empty: decodes
    int64_t want = 0;
  };
  // An empty text reads as 0, while one of blanks alone is an error that quotes the trimmed, empty
  // text. One sign is accepted, two are not. The largest int64_t decodes, and the number one above
  // it is reported as out of range rather than as bad syntax.
  const Case cases[] = {
      {"12", "", 12},
      {" 12\t", "", 12},
      {"-7", "", -7},
      {"+7", "", 7},
      {"", "", 0},
      {"9223372036854775807", "", INT64_MAX},
      {"x", "parsing \"x\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"12 13", "parsing \"12 13\": invalid syntax"},
      {"  ", "parsing \"\": invalid syntax"},
      {"--1", "parsing \"--1\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto config = Parse(&NativeXMLDocumentParser::ParseConfig,
                        "<Config version=\"1\"><Signals><Signal byteoffset=\"" + c.attr +
                            "\"/></Signals></Config>");
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << c.attr << ": " << config.error().Text();
      EXPECT_EQ(config->Signals.Signal.at(0).ByteOffset, c.want) << c.attr;
    } else {
      ASSERT_FALSE(config.has_value()) << c.attr;
      EXPECT_EQ(config.error().Text(), c.error);
      // The caller gets the bare cause, while the log line carries it behind a prefix. It must be
      // written exactly once per failed parse.
      EXPECT_EQ(log_.Count("error", "Error decoding item: " + c.error), 1u) << c.attr;
    }
  }
}

// Once the wanted start tag has been read, broken XML is no longer "not found" but a syntax error
// that is also logged. The documents cover a mismatched end tag, an early end, an undefined entity
// and a repeated attribute.
TEST_F(ParserTest, MalformedContentInsideElementIsADecodingError) {
  const std::string docs[] = {
      "<Config version=\"1\"><Signals><Signal name=\"a\"></Signals></Config>",
      "<Config version=\"1\"><Signals>",  // input ends inside the element
      "<Config version=\"1\">&undefined;</Config>",
      "<Config version=\"1\"><a b=\"1\" b=\"2\"/></Config>",
  };
  for (const auto& doc : docs) {
    log_.Clear();
    auto config = Parse(&NativeXMLDocumentParser::ParseConfig, doc);
    ASSERT_FALSE(config.has_value()) << doc;
    // Just the start of the text is compared, leaving the line number and the tokenizer's own
    // wording open.
    EXPECT_TRUE(config.error().Text().starts_with("XML syntax error on line "))
        << config.error().Text();
    EXPECT_EQ(log_.Count("error", "Error decoding item: " + config.error().Text()), 1u) << doc;
  }
}

// These documents are well-formed and decode, but break a rule on required content.
TEST_F(ParserTest, ValidationFailures) {
  struct Case {
    std::string name;
    std::function<base::Status(const NativeXMLDocumentParser&, std::istream&)> parse;
    std::string doc;
    std::string log;
    std::string attached;  // the "error" field of the log line, if any
  };
  // A required attribute counts as missing both when it is absent and when it is empty, as the
  // first two cases show. For opdata_specification the reason is attached to the log line, and a
  // bad inner HeaderSpec fails the whole document.
  const Case cases[] = {
      {"config without version", op(&NativeXMLDocumentParser::ParseConfig),
       "<Config version=\"\" name=\"n\"/>", "Validation failed on Config", ""},
      {"header without operator", op(&NativeXMLDocumentParser::ParseHeader),
       "<Header dType=\"x\"/>", "Validation failed on Header", ""},
      {"headerspec without name", op(&NativeXMLDocumentParser::ParseHeaderSpec),
       "<HeaderSpec version=\"1\"/>", "Validation failed on HeaderSpec", ""},
      {"headerspec without version", op(&NativeXMLDocumentParser::ParseHeaderSpec),
       "<HeaderSpec name=\"n\"/>", "Validation failed on HeaderSpec", ""},
      {"opdata with empty signal list", op(&NativeXMLDocumentParser::ParseOpDataSpecification),
       "<opdata_specification><HeaderSpec name=\"n\" version=\"1\"/><SignalList/>"
       "</opdata_specification>",
       "Validation failed on opdata_specification", "specification with no signals in signal list"},
      {"opdata with invalid headerspec", op(&NativeXMLDocumentParser::ParseOpDataSpecification),
       "<opdata_specification><HeaderSpec version=\"3\"/><SignalList><Signal id=\"1\" "
       "signalName=\"a\"/></SignalList></opdata_specification>",
       "Validation failed on opdata_specification", "invalid HeaderSpec: name - '' version - '3'"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    std::istringstream in(c.doc);
    auto st = c.parse(parser_, in);
    ASSERT_FALSE(st.has_value()) << c.name;
    // The returned text is the same for all these cases, so the log message is what tells them
    // apart.
    EXPECT_EQ(st.error().Text(), "validation failed") << c.name;
    auto lines = log_.Find("error", c.log);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // An empty `attached` means that the field is not checked, not that it must be absent.
    if (!c.attached.empty()) {
      EXPECT_EQ(lines[0].value("error", ""), c.attached) << c.name;
    }
  }
}

// Signal ids are kept as text here, and repeated ids are not merged: the two signals with id "2"
// both stay, in document order.
TEST_F(ParserTest, OpDataSpecificationDecodes) {
  auto spec = Parse(&NativeXMLDocumentParser::ParseOpDataSpecification,
                    R"(<x:opdata_specification xmlns:x="urn:x">
  <x:HeaderSpec name="counters" version="2.1" date="d" author="a" guid="g" operator="o"
      dType="t" dId="i" veh="v"/>
  <x:SignalList>
    <x:Signal id="1" signalName="A"/><Signal id="2" signalName="B"/><Signal id="2" signalName="C"/>
  </x:SignalList>
</x:opdata_specification>)");
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->HeaderSpec, (HeaderSpec{"counters", "2.1", "d", "a", "g", "o", "t", "i", "v"}));
  ASSERT_EQ(spec->SignalList.Signals.size(), 3u);
  EXPECT_EQ(spec->SignalList.Signals[2], (OpDataSignal{"2", "C"}));

  // HeaderSpec can also be parsed as the wanted element itself, not just as a child of the
  // specification.
  auto alone = Parse(&NativeXMLDocumentParser::ParseHeaderSpec,
                     "<doc><HeaderSpec name=\"n\" version=\"1\"/></doc>");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->Name, "n");
}

// Each attribute has a different value, so two fields swapped in the decoder would show up in the
// comparison.
constexpr const char* kHeaderAttrs =
    R"(operator="op" dType="dt" dId="di" veh="ve" cTs="c" counter="5" diagVer="dv" oSt="os" releaseType="rt" rTs="r" guid="gu")";

TEST_F(ParserTest, HeaderWithUnitsAndVehicles) {
  auto header = Parse(&NativeXMLDocumentParser::ParseHeader,
                      std::string("<env><body><Header ") + kHeaderAttrs +
                          R"(><DUnits dPos="1" myDPos="2"><Vehicle id="v1"/><Vehicle id="v2"/>
</DUnits><DUnits dPos="3"/></Header></body></env>)");
  ASSERT_TRUE(header.has_value()) << header.error().Text();
  // The values follow the order of kHeaderAttrs, then come the units. Even the counter stays text,
  // and the second unit shows that a missing myDPos reads as empty and missing vehicles as an
  // empty list.
  Header want{"op", "dt", "di", "ve", "c",  "5",
              "dv", "os", "rt", "r",  "gu", {{"1", "2", {{"v1"}, {"v2"}}}, {"3", "", {}}}};
  EXPECT_EQ(*header, want);
}

// Checks three nested levels of lists, with attributes that look like numbers kept as text and
// missing ones read as empty.
TEST_F(ParserTest, StatusInfoWithEnvironmentData) {
  auto info = Parse(&NativeXMLDocumentParser::ParseStatusInfo,
                    R"(<diag><StatusInfo>
  <Status id="10" lv="1" tp="2" veh="3" st="4" fTs="5" nb="6">
    <EnvD id="e1"><Data id="d1" preval="a" val="b" postval="c"/><Data id="d2"/></EnvD>
  </Status>
  <Status id="11"/>
</StatusInfo></diag>)");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_EQ(info->Status.size(), 2u);
  Status want{"10", "1", "2", "3",
              "4",  "5", "6", {{"e1", {{"d1", "a", "b", "c"}, {"d2", "", "", ""}}}}};
  EXPECT_EQ(info->Status[0], want);
  EXPECT_EQ(info->Status[1].Id, "11");

  // An element without children is valid here, unlike the empty SignalList of an
  // opdata_specification, which fails validation.
  auto empty = Parse(&NativeXMLDocumentParser::ParseStatusInfo, "<StatusInfo/>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Status.empty());
}

// The type of a value depends on its text: unsigned integers become uint64_t, "3.50" becomes the
// number 3.5, and "-5" stays text.
TEST_F(ParserTest, DiagnosticDataTransmissionWithTypedValues) {
  auto ddt = Parse(&NativeXMLDocumentParser::ParseDiagnosticDataTransmission,
                   std::string(R"(<DiagnosticDataTransmission schemaVer="1.0" id="t-1">
  <Header )") + R"(dType="only">
    <DUnits dPos="1"><Vehicle id="v"/></DUnits></Header>
  <OperatingData>
    <OpDat id="a" veh="1" val="42" aTs="2024"/>
    <OpDat id="b" val="3.50"/>
    <OpDat id="c" val="-5"/>
    <OpDat id="d"/>
    <OpDat id="e" val="18446744073709551615"/>
  </OperatingData>
</DiagnosticDataTransmission>)");
  ASSERT_TRUE(ddt.has_value()) << ddt.error().Text();
  EXPECT_EQ(ddt->XmlSchemaVersion, "1.0");
  EXPECT_EQ(ddt->DataContentTransmissionId, "t-1");
  EXPECT_EQ(ddt->Header.DType, "only");  // a header without operator is not checked here
  ASSERT_EQ(ddt->Header.DUnits.size(), 1u);
  const auto& e = ddt->OperatingData.OperatingDataElements;
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0], (OperatingDataElement{"a", "1", uint64_t{42}, "2024"}));
  EXPECT_EQ(e[1].Value, base::Value(3.5));
  EXPECT_EQ(e[2].Value, base::Value("-5"));
  EXPECT_EQ(e[3].Value, base::Value(""));  // a missing val is the empty text
  // 18446744073709551615 is the largest uint64_t and must keep its exact value; going through a
  // double would round it.
  EXPECT_EQ(e[4].Value, base::Value(UINT64_MAX));
}

TEST_F(ParserTest, EntitiesAreNeitherLoadedNorAmplified) {
  // An external entity is never fetched: its reference expands to nothing.
  auto header = Parse(&NativeXMLDocumentParser::ParseHeader,
                      R"(<?xml version="1.0"?><!DOCTYPE Header [
<!ENTITY xxe SYSTEM "file:///etc/hostname">]><Header operator="op">&xxe;</Header>)");
  ASSERT_TRUE(header.has_value()) << header.error().Text();
  EXPECT_EQ(header->Operator, "op");
  // XML forbids references to external entities inside attribute values, so this is an error and
  // not an empty operator.
  auto inAttr = Parse(&NativeXMLDocumentParser::ParseHeader,
                      R"(<!DOCTYPE Header [<!ENTITY xxe SYSTEM "file:///etc/hostname">]>
<Header operator="&xxe;"/>)");
  EXPECT_FALSE(inAttr.has_value());

  // Nested internal entities hit the amplification limit (without it the
  // expansion would take gigabytes).
  std::string lol = "<!DOCTYPE Header [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Each level refers ten times to the one below, so &l9; would expand to a billion copies of l0.
  for (int i = 1; i <= 9; ++i) {
    lol += fmt::format("<!ENTITY l{} \"", i);
    for (int j = 0; j < 10; ++j) lol += fmt::format("&l{};", i - 1);
    lol += "\">";
  }
  lol += "]><Header operator=\"&l9;\"/>";
  auto bomb = Parse(&NativeXMLDocumentParser::ParseHeader, lol);
  ASSERT_FALSE(bomb.has_value());
  // The limit is hit while the wanted start tag is still being read, yet the error must name the
  // limit instead of saying that the element was not found.
  EXPECT_NE(bomb.error().Text().find("amplification"), std::string::npos) << bomb.error().Text();
}

// Four threads share one parser, each with its own stream, and parse 50 times: 4 * 50 = 200
// successes.
TEST_F(ParserTest, OneParserServesManyThreads) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::istringstream in(kConfig);
        if (parser_.ParseConfig(in).has_value()) ++ok;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read. It also has to
  // happen here because `ok` is declared after `threads` and would be destroyed first.
  threads.clear();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace vendor
