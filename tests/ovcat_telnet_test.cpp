// Telnet as a remote serial port's server reads and writes it: the parser fed every split of a
// stream, the encoder, the options' negotiation and the com-port requests and their answers; and
// the client's side: its negotiation, its requests and the server's answers read.
#include <gtest/gtest.h>
#include <ovcomm/SerialControl.h>

#include <string>
#include <vector>

#include "telnet.h"

namespace {

using namespace ovcat::telnet;
using ovcat::LineState;

// Building the string byte by byte keeps zeros that a C string literal would end at: S({255, 251,
// 0}) is three bytes long. The values are meant to be 0 to 255, as each is narrowed to one char.
std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// An item as text, so that a list of them compares and prints plainly.
std::string Show(const std::vector<Item>& items) {
  // Each kind prints just the fields that matter for it, so IAC DO 3 becomes "opt253/3[] " and a
  // NOP becomes "cmd241[] ". Every item ends in a space, which the expected strings must carry
  // too.
  std::string out;
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::kData:
        out += "data[";
        break;
      case Item::kCommand:
        out += "cmd" + std::to_string(item.code) + "[";
        break;
      case Item::kOption:
        out += "opt" + std::to_string(item.code) + "/" + std::to_string(item.option) + "[";
        break;
      case Item::kSubnegotiation:
        out += "sb" + std::to_string(item.option) + "[";
        break;
    }
    // Read as unsigned char, since a plain char may be signed and would print byte 255 as -1.
    for (unsigned char c : item.bytes) out += std::to_string(c) + ",";
    out += "] ";
  }
  return out;
}

// Feeds the stream to one Parser in pieces that end at the cuts. State inside a command and an
// unfinished run of data must both carry over from one Feed to the next: "ab" cut at 1 has to come
// out as one data item, so Feed extends the last item in the list it is given. The cuts must
// ascend and stay within the stream, because end - from is unsigned. Two equal cuts feed an empty
// piece.
std::vector<Item> ParseInPieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  Parser parser;
  std::vector<Item> items;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The stream's end is the last cut, so an empty list of cuts feeds everything at once.
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    parser.Feed(reinterpret_cast<const unsigned char*>(stream.data()) + from, end - from, items);
    from = end;
  }
  return items;
}

// One stream and the items it must give however it is cut. Each stream ends with its last command
// or subnegotiation complete, which lets the cases also be strung together into one stream.
struct ParseCase {
  const char* what;
  std::string stream;
  std::string expected;  // Show of the items
};

// The meaning of a byte hangs on what came before it. 240 and 250 are data unless a 255 precedes
// them, and a 255 right after a verb is the option's number, not a new IAC. In {255, 250, 44, 1,
// 255, 253, 0} the IAC 253 ends the subnegotiation early: the byte 1 collected so far is handed
// over, and 253 is then read as a verb for option 0. A stray SE leaves no item and does not split
// the data around it.
const std::vector<ParseCase> kParseCases = {
    {"plain data", "ab", "data[97,98,] "},
    {"IAC IAC is one 0xFF", S({'a', 255, 255, 'b'}), "data[97,255,98,] "},
    {"a run of 0xFF", S({255, 255, 255, 255, 255, 255}), "data[255,255,255,] "},
    {"a command between data", S({'a', 255, 241, 'b'}), "data[97,] cmd241[] data[98,] "},
    {"each verb", S({255, 251, 0, 255, 252, 1, 255, 253, 3, 255, 254, 44}),
     "opt251/0[] opt252/1[] opt253/3[] opt254/44[] "},
    {"an option numbered 255", S({255, 253, 255, 'x'}), "opt253/255[] data[120,] "},
    {"a subnegotiation", S({255, 250, 44, 1, 0, 0, 37, 128, 255, 240}), "sb44[1,0,0,37,128,] "},
    {"IAC doubled in a subnegotiation", S({255, 250, 44, 5, 255, 255, 255, 255, 255, 240, 'z'}),
     "sb44[5,255,255,] data[122,] "},
    {"an empty subnegotiation", S({255, 250, 44, 255, 240}), "sb44[] "},
    {"a subnegotiation cut short by a command", S({255, 250, 44, 1, 255, 253, 0}),
     "sb44[1,] opt253/0[] "},
    {"a stray SE is dropped", S({'a', 255, 240, 'b'}), "data[97,98,] "},
    {"SE in data is data", S({240, 250}), "data[240,250,] "},
};

// The uncut parse comes first, so that a failure there shows a wrong reading and a failure only in
// the later loops shows state lost between two feeds.
TEST(TelnetParser, ReadsEachCaseWhereverTheSegmentsSplitIt) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Show(ParseInPieces(c.stream, {})), c.expected);
    // In two pieces, split at every position.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      // Cuts at 0 and at the stream's size are included; they feed an empty piece before or after
      // the whole, which must change nothing.
      SCOPED_TRACE("split at " + std::to_string(cut));
      EXPECT_EQ(Show(ParseInPieces(c.stream, {cut})), c.expected);
    }
    // A byte at a time.
    std::vector<std::size_t> cuts;
    // Cuts at 1 up to size - 1 leave pieces of one byte each. For streams of one byte or none the
    // list stays empty.
    for (std::size_t i = 1; i < c.stream.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(Show(ParseInPieces(c.stream, cuts)), c.expected);
  }
}

// Here state left over from one case would spoil the next, which the separate parsers of the test
// above cannot show.
TEST(TelnetParser, AllCasesInOneStreamSplitAtEveryPairOfPositions) {
  std::string stream, expected;
  for (const ParseCase& c : kParseCases) {
    // Data next to data would join; a NOP keeps the cases apart.
    stream += c.stream + S({255, 241});
    // The separator is itself parsed, as IAC 241, so its item has to be expected after each case.
    expected += c.expected + "cmd241[] ";
  }
  EXPECT_EQ(Show(ParseInPieces(stream, {})), expected);
  // The steps of 3 and 5 try a sample of the pairs. Starting b at a keeps the cuts ascending, and
  // b equal to a gives an empty middle piece. ASSERT stops at the first pair that fails, so one
  // fault does not print thousands of times.
  for (std::size_t a = 0; a <= stream.size(); a += 3)
    for (std::size_t b = a; b <= stream.size(); b += 5)
      ASSERT_EQ(Show(ParseInPieces(stream, {a, b})), expected) << a << " " << b;
}

// The payload is one zero and kSubnegotiationLimit + 100 letters, 101 bytes over the limit. The
// excess is dropped, but the parser must go on looking for IAC SE: were it to leave the
// subnegotiation at the limit, the remaining letters would turn up as data before the "y".
TEST(TelnetParser, KeepsALongSubnegotiationToItsLimit) {
  std::string stream = S({255, 250, 44, 0});
  stream += std::string(kSubnegotiationLimit + 100, 'x');
  stream += S({255, 240, 'y'});
  std::vector<Item> items = ParseInPieces(stream, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].bytes.size(), kSubnegotiationLimit);
  EXPECT_EQ(items[1].bytes, "y");
}

// Checks the size first and then the way back through the parser. "a", three 0xFF and "b" are 5
// bytes with 3 to double, so 8 encoded; the 256 values twice over are 512 bytes with 2 to double,
// so 514.
TEST(TelnetEncoder, DoublesEvery0xFFAndReadsBackWhatWasEncoded) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::vector<std::string> cases = {
      "",  S({255}), S({255, 255}), std::string(7, '\xff'), "a" + std::string(3, '\xff') + "b",
      all, all + all};
  for (const std::string& data : cases) {
    std::string encoded;
    EncodeData(reinterpret_cast<const unsigned char*>(data.data()), data.size(), encoded);
    std::size_t ffs = 0;
    // The comparison adds 0 or 1. Without the cast a signed char holding 0xFF would be -1 and
    // never equal 255.
    for (char c : data) ffs += static_cast<unsigned char>(c) == 255;
    EXPECT_EQ(encoded.size(), data.size() + ffs);
    for (std::size_t cut = 0; cut <= encoded.size(); ++cut) {
      std::vector<Item> items = ParseInPieces(encoded, {cut});
      std::string back;
      // The items are joined before comparing, so this test does not ask how many there are, only
      // that each is data. Empty input gives no items and an empty string.
      for (const Item& item : items) {
        ASSERT_EQ(item.kind, Item::kData);
        back += item.bytes;
      }
      ASSERT_EQ(back, data) << cut;
    }
  }
}

TEST(TelnetEncoder, EscapesAPayloadAndFramesIt) {
  EXPECT_EQ(EncodeOption(kWill, kBinary), S({255, 251, 0}));
  // Only the payload is escaped: the two 255s in it become four, while the IAC SB in front and the
  // IAC SE behind stay single, or the parser would not see them as commands.
  EXPECT_EQ(EncodeSubnegotiation(kComPort, S({101, 0, 0, 255, 255})),
            S({255, 250, 44, 101, 0, 0, 255, 255, 255, 255, 255, 240}));
  // An answer's command is the request's plus 100, so 11 goes out as 111.
  EXPECT_EQ(ComReply(kSetModemStateMask, S({255})), S({255, 250, 44, 111, 255, 255, 255, 240}));
  // What the encoder writes the parser reads as it was.
  const std::string payload = S({1, 255, 0, 255, 255, 240});
  const std::string wire = EncodeSubnegotiation(kComPort, payload);
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    std::vector<Item> items = ParseInPieces(wire, {cut});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, Item::kSubnegotiation);
    EXPECT_EQ(items[0].bytes, payload);
  }
}

// One verb received for an option and the bytes that must be sent back; an empty answer means that
// nothing is sent.
struct Step {
  int verb;
  int option;
  std::string answer;
};

// Steps of one case run in order on the same Negotiation, so an answer depends on the steps before
// it. An accepted WILL puts the option in theirs_on, an accepted DO in ours_on; the two directions
// are kept apart.
struct NegotiationCase {
  const char* what;
  std::vector<Step> steps;
  std::vector<int> theirs_on, ours_on;  // afterwards
};

// WILL is answered by DO (253) or DONT (254), and DO by WILL (251) or WONT (252). A verb that
// changes nothing gets no answer, which keeps two ends from answering each other for ever.
// COM-PORT is agreed to one way only: the client's WILL is accepted, but a DO asking this side to
// perform it is refused.
const std::vector<NegotiationCase> kNegotiationCases = {
    {"a client's requests agreed to, each once",
     {{kWill, kComPort, S({255, 253, 44})},
      {kWill, kComPort, ""},
      {kDo, kBinary, S({255, 251, 0})},
      {kDo, kBinary, ""},
      {kWill, kBinary, S({255, 253, 0})},
      {kWill, kSga, S({255, 253, 3})},
      {kDo, kSga, S({255, 251, 3})},
      {kWill, kSga, ""}},
     {kComPort, kBinary, kSga},
     {kBinary, kSga}},
    {"ECHO and unknown options are refused",
     {{kDo, kEcho, S({255, 252, 1})},
      {kWill, kEcho, S({255, 254, 1})},
      {kDo, 99, S({255, 252, 99})},
      {kWill, 200, S({255, 254, 200})},
      {kDo, kComPort, S({255, 252, 44})},
      {kDo, 255, S({255, 252, 255})}},
     {},
     {}},
    {"a refusal of what is off is not answered",
     {{kWont, kEcho, ""}, {kDont, kEcho, ""}, {kWont, kBinary, ""}, {kDont, 77, ""}},
     {},
     {}},
    {"what was agreed and is then turned off is answered once",
     {{kWill, kBinary, S({255, 253, 0})},
      {kWont, kBinary, S({255, 254, 0})},
      {kWont, kBinary, ""},
      {kDo, kSga, S({255, 251, 3})},
      {kDont, kSga, S({255, 252, 3})},
      {kDont, kSga, ""},
      {kDo, kSga, S({255, 251, 3})}},
     {},
     {kSga}},
};

TEST(TelnetNegotiation, AnswersOnlyWhatChangesAnOptionsState) {
  for (const NegotiationCase& c : kNegotiationCases) {
    SCOPED_TRACE(c.what);
    Negotiation n;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.verb) + " " + std::to_string(step.option));
      EXPECT_EQ(
          n.Receive(static_cast<unsigned char>(step.verb), static_cast<unsigned char>(step.option)),
          step.answer);
    }
    // All 256 options are checked, so one turned on without being listed in the case fails as
    // well.
    for (int option = 0; option < 256; ++option) {
      const unsigned char o = static_cast<unsigned char>(option);
      bool theirs = false, ours = false;
      for (int on : c.theirs_on) theirs = theirs || on == option;
      for (int on : c.ours_on) ours = ours || on == option;
      EXPECT_EQ(n.Theirs(o), theirs) << option;
      EXPECT_EQ(n.Ours(o), ours) << option;
    }
  }
}

// A com-port payload as a client sends it, command byte first, with what it must be read as. The
// payload is already unescaped, since the parser has done that by then.
struct ComCase {
  const char* what;
  std::string payload;
  ComRequest::Kind kind;
  // The change read (baud, data bits, parity, stop bits, flow, dtr, rts, break, purge).
  std::vector<int> change;
  std::string answer;  // to the line below, for a kLine request: the payload after the command
};

// -1 stands for a setting that is not asked; purge uses 0 for the same.
const std::vector<int> kNoChange = {-1, -1, -1, -1, -1, -1, -1, -1, 0};

// The line in force that the answers say.
LineState InForce() {
  // Differs from what many of the cases ask for, so an answer that merely echoed the request would
  // fail: 8 data bits are asked, and 7 must be answered.
  LineState s;
  s.baud = 115200;
  s.data_bits = 7;
  s.parity = OVCOMM_PARITY_EVEN;
  s.stop_bits = OVCOMM_STOP_ONE5;
  s.flow = OVCOMM_FLOW_RTSCTS;
  s.dtr = 0;
  s.rts = 1;
  s.brk = 1;
  return s;
}

// Rates are four bytes, highest first: 0x2580 is 9600, and the 115200 in force is 0x1c200,
// answered as 0, 1, 0xc2, 0. Command 5 packs several settings into one value, and the answer stays
// in the group asked about: 4 to 6 are the break, 7 to 9 DTR, 10 to 12 RTS, 13 to 16 the inbound
// flow. A value of data bits out of range changes nothing yet is still answered with those in
// force, whereas a rate cut short or an unknown control is ignored.
const std::vector<ComCase> kComCases = {
    {"a rate",
     S({1, 0, 0, 0x25, 0x80}),
     ComRequest::kLine,
     {9600, -1, -1, -1, -1, -1, -1, -1, 0},
     S({0, 1, 0xc2, 0})},
    {"the rate asked", S({1, 0, 0, 0, 0}), ComRequest::kLine, kNoChange, S({0, 1, 0xc2, 0})},
    {"a rate cut short", S({1, 0, 0}), ComRequest::kIgnore, kNoChange, ""},
    {"data bits", S({2, 8}), ComRequest::kLine, {-1, 8, -1, -1, -1, -1, -1, -1, 0}, S({7})},
    {"data bits asked", S({2, 0}), ComRequest::kLine, kNoChange, S({7})},
    {"data bits out of range", S({2, 9}), ComRequest::kLine, kNoChange, S({7})},
    {"parity none",
     S({3, 1}),
     ComRequest::kLine,
     {-1, -1, OVCOMM_PARITY_NONE, -1, -1, -1, -1, -1, 0},
     S({3})},
    {"parity space",
     S({3, 5}),
     ComRequest::kLine,
     {-1, -1, OVCOMM_PARITY_SPACE, -1, -1, -1, -1, -1, 0},
     S({3})},
    {"parity asked", S({3, 0}), ComRequest::kLine, kNoChange, S({3})},
    {"one stop bit",
     S({4, 1}),
     ComRequest::kLine,
     {-1, -1, -1, OVCOMM_STOP_ONE, -1, -1, -1, -1, 0},
     S({3})},
    {"two stop bits",
     S({4, 2}),
     ComRequest::kLine,
     {-1, -1, -1, OVCOMM_STOP_TWO, -1, -1, -1, -1, 0},
     S({3})},
    {"one and a half",
     S({4, 3}),
     ComRequest::kLine,
     {-1, -1, -1, OVCOMM_STOP_ONE5, -1, -1, -1, -1, 0},
     S({3})},
    {"no flow",
     S({5, 1}),
     ComRequest::kLine,
     {-1, -1, -1, -1, OVCOMM_FLOW_NONE, -1, -1, -1, 0},
     S({3})},
    {"xon/xoff",
     S({5, 2}),
     ComRequest::kLine,
     {-1, -1, -1, -1, OVCOMM_FLOW_XONXOFF, -1, -1, -1, 0},
     S({3})},
    {"hardware flow",
     S({5, 3}),
     ComRequest::kLine,
     {-1, -1, -1, -1, OVCOMM_FLOW_RTSCTS, -1, -1, -1, 0},
     S({3})},
    {"flow asked", S({5, 0}), ComRequest::kLine, kNoChange, S({3})},
    {"break asked", S({5, 4}), ComRequest::kLine, kNoChange, S({5})},
    {"break on", S({5, 5}), ComRequest::kLine, {-1, -1, -1, -1, -1, -1, -1, 1, 0}, S({5})},
    {"break off", S({5, 6}), ComRequest::kLine, {-1, -1, -1, -1, -1, -1, -1, 0, 0}, S({5})},
    {"dtr asked", S({5, 7}), ComRequest::kLine, kNoChange, S({9})},
    {"dtr on", S({5, 8}), ComRequest::kLine, {-1, -1, -1, -1, -1, 1, -1, -1, 0}, S({9})},
    {"dtr off", S({5, 9}), ComRequest::kLine, {-1, -1, -1, -1, -1, 0, -1, -1, 0}, S({9})},
    {"rts asked", S({5, 10}), ComRequest::kLine, kNoChange, S({11})},
    {"rts on", S({5, 11}), ComRequest::kLine, {-1, -1, -1, -1, -1, -1, 1, -1, 0}, S({11})},
    {"rts off", S({5, 12}), ComRequest::kLine, {-1, -1, -1, -1, -1, -1, 0, -1, 0}, S({11})},
    {"inbound flow asked", S({5, 13}), ComRequest::kLine, kNoChange, S({16})},
    {"inbound none",
     S({5, 14}),
     ComRequest::kLine,
     {-1, -1, -1, -1, OVCOMM_FLOW_NONE, -1, -1, -1, 0},
     S({16})},
    {"inbound hardware",
     S({5, 16}),
     ComRequest::kLine,
     {-1, -1, -1, -1, OVCOMM_FLOW_RTSCTS, -1, -1, -1, 0},
     S({16})},
    {"dsr flow, not had: the flow in force", S({5, 19}), ComRequest::kLine, kNoChange, S({3})},
    {"an unknown control", S({5, 20}), ComRequest::kIgnore, kNoChange, ""},
    {"purge receive",
     S({12, 1}),
     ComRequest::kLine,
     {-1, -1, -1, -1, -1, -1, -1, -1, OVCOMM_PURGE_RX},
     S({1})},
    {"purge transmit",
     S({12, 2}),
     ComRequest::kLine,
     {-1, -1, -1, -1, -1, -1, -1, -1, OVCOMM_PURGE_TX},
     S({2})},
    {"purge both",
     S({12, 3}),
     ComRequest::kLine,
     {-1, -1, -1, -1, -1, -1, -1, -1, OVCOMM_PURGE_BOTH},
     S({3})},
    {"purge nothing", S({12, 4}), ComRequest::kIgnore, kNoChange, ""},
    {"the signature asked", S({0}), ComRequest::kSignature, kNoChange, ""},
    {"the client's signature", S({0, 'p', 'y'}), ComRequest::kIgnore, kNoChange, ""},
    {"a modem state poll", S({7}), ComRequest::kModemPoll, kNoChange, ""},
    {"suspend", S({8}), ComRequest::kSuspend, kNoChange, ""},
    {"resume", S({9}), ComRequest::kResume, kNoChange, ""},
    {"line state mask", S({10, 0x10}), ComRequest::kLineMask, kNoChange, ""},
    {"modem state mask", S({11, 0xff}), ComRequest::kModemMask, kNoChange, ""},
    {"an unknown command", S({77, 1}), ComRequest::kIgnore, kNoChange, ""},
    {"nothing", "", ComRequest::kIgnore, kNoChange, ""},
};

TEST(ComPortRequests, ReadAsLineChangesAndAnsweredWithTheLineInForce) {
  for (const ComCase& c : kComCases) {
    SCOPED_TRACE(c.what);
    const ComRequest r = ReadComRequest(c.payload);
    EXPECT_EQ(r.kind, c.kind);
    const ovcat::LineControl& ch = r.change;
    // The order here must match that of the change lists in the table and of kNoChange.
    EXPECT_EQ((std::vector<int>{ch.baud, ch.data_bits, ch.parity, ch.stop_bits, ch.flow, ch.dtr,
                                ch.rts, ch.brk, ch.purge}),
              c.change);
    // AnswerLine is tried for line requests alone; the empty answers of the other kinds are
    // placeholders that are not compared.
    if (c.kind == ComRequest::kLine) {
      EXPECT_EQ(AnswerLine(r, InForce()), ComReply(r.command, c.answer));
    }
  }
}

TEST(ComPortRequests, ALineNeverSetIsAnsweredAsOpeningLeftIt) {
  LineState s;  // dtr and rts not known, no break, 8N1
  s.baud = 9600;
  // A DTR or RTS whose state is not known is answered as on, 8 and 11, while an unset break is
  // answered as off, 6.
  EXPECT_EQ(AnswerLine(ReadComRequest(S({5, 7})), s), ComReply(kSetControl, S({8})));
  EXPECT_EQ(AnswerLine(ReadComRequest(S({5, 10})), s), ComReply(kSetControl, S({11})));
  EXPECT_EQ(AnswerLine(ReadComRequest(S({5, 4})), s), ComReply(kSetControl, S({6})));
  EXPECT_EQ(AnswerLine(ReadComRequest(S({3, 0})), s), ComReply(kSetParity, S({1})));
  EXPECT_EQ(AnswerLine(ReadComRequest(S({4, 0})), s), ComReply(kSetStopSize, S({1})));
  EXPECT_EQ(AnswerLine(ReadComRequest(S({5, 0})), s), ComReply(kSetControl, S({1})));
  // A rate whose bytes hold 0xFF is escaped in the answer.
  s.baud = 0xff00ff;
  // The rate's bytes are 0, 255, 0, 255, and each 255 is doubled. The wire bytes are spelled out
  // rather than built with ComReply, so the check does not lean on the encoder being right.
  EXPECT_EQ(AnswerLine(ReadComRequest(S({1, 0, 0, 0, 0})), s),
            S({255, 250, 44, 101, 0, 255, 255, 0, 255, 255, 255, 240}));
}

struct ClientStep {
  int verb;
  int option;
  std::string answer;
};

// The client's side differs in that it has asked first, so a verb from the server may be an answer
// and not a request. The refused list holds options whose WILL from the client met a DONT.
struct ClientNegotiationCase {
  const char* what;
  std::vector<ClientStep> steps;  // after Start
  std::vector<int> theirs_on, ours_on, refused;
};

// The same verb can need a different reply by what came before. DO COM-PORT straight after Start
// answers the client's own WILL and gets silence; after the option was agreed and turned off, it
// is a new request and gets WILL 44. In the refusal case BINARY is missing from the last list
// because the server sent WONT for it, which answers the client's DO, not its WILL.
const std::vector<ClientNegotiationCase> kClientNegotiationCases = {
    {"the server answers the client's requests: nothing more is said",
     {{kDo, kComPort, ""},
      {kWill, kBinary, ""},
      {kDo, kBinary, ""},
      {kWill, kSga, ""},
      {kDo, kSga, ""},
      {kDo, kComPort, ""},
      {kWill, kBinary, ""}},
     {kBinary, kSga},
     {kComPort, kBinary, kSga},
     {}},
    {"the server's own requests, ECHO and unknown ones refused each time they are made",
     {{kWill, kEcho, S({255, 254, 1})},
      {kDo, kEcho, S({255, 252, 1})},
      {kWont, kEcho, ""},
      {kDont, kEcho, ""},
      {kDo, 99, S({255, 252, 99})},
      {kDo, 99, S({255, 252, 99})},
      {kWill, kComPort, S({255, 254, 44})}},
     {},
     {},
     {}},
    {"a refusal of the client's request is its answer; COM-PORT's is kept",
     {{kDont, kComPort, ""}, {kWont, kBinary, ""}, {kDont, kSga, ""}, {kDont, kComPort, ""}},
     {},
     {},
     {kComPort, kSga}},
    {"what was agreed and is then turned off is answered once, and may be agreed again",
     {{kDo, kComPort, ""},
      {kDont, kComPort, S({255, 252, 44})},
      {kDont, kComPort, ""},
      {kDo, kComPort, S({255, 251, 44})},
      {kWill, kBinary, ""},
      {kWont, kBinary, S({255, 254, 0})}},
     {},
     {kComPort},
     {}},
};

TEST(TelnetClientNegotiation, AsksOnceAndAnswersOnlyWhatChangesAnOptionsState) {
  for (const ClientNegotiationCase& c : kClientNegotiationCases) {
    SCOPED_TRACE(c.what);
    ClientNegotiation n;
    // Five requests in one string: WILL COM-PORT, then WILL and DO for BINARY, then WILL and DO
    // for SGA.
    EXPECT_EQ(n.Start(), S({255, 251, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}));
    EXPECT_EQ(n.Start(), "");  // asked already
    for (const ClientStep& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.verb) + " " + std::to_string(step.option));
      EXPECT_EQ(
          n.Receive(static_cast<unsigned char>(step.verb), static_cast<unsigned char>(step.option)),
          step.answer);
    }
    for (int option = 0; option < 256; ++option) {
      const unsigned char o = static_cast<unsigned char>(option);
      // Looks the option up in a list, so that each of the three states is checked for being off
      // as well as on.
      auto in = [option](const std::vector<int>& list) {
        for (int on : list)
          if (on == option) return true;
        return false;
      };
      EXPECT_EQ(n.Theirs(o), in(c.theirs_on)) << option;
      EXPECT_EQ(n.Ours(o), in(c.ours_on)) << option;
      EXPECT_EQ(n.Refused(o), in(c.refused)) << option;
    }
  }
}

// The three lists run in parallel, one entry per request expected: its payload, the setting in the
// user's words and the command's name with its value.
struct AskCase {
  const char* what;
  ovcat::LineControl change;
  std::vector<std::string> payloads, settings, names;
};

// Takes pointers to members, so a case names only the fields it sets and the rest keep
// LineControl's defaults, which ask for nothing. The expression c.*field.first reads as
// c.*(field.first), because the dot binds tighter than .* does.
ovcat::LineControl Change(std::initializer_list<std::pair<int ovcat::LineControl::*, int>> set) {
  ovcat::LineControl c;
  for (const auto& field : set) c.*field.first = field.second;
  return c;
}

using LC = ovcat::LineControl;

// The requests come in a fixed order whatever order the fields are set in: break, RTS and DTR are
// given here, and DTR, RTS and break come out. Payloads are not yet escaped, so the rate 0x1c2ff,
// 115455, holds a single 0xff. Nine data bits lead to no request at all.
const std::vector<AskCase> kAskCases = {
    {"nothing asked", LC(), {}, {}, {}},
    {"a rate with 0xFF in it",
     Change({{&LC::baud, 0x1c2ff}}),
     {S({1, 0, 1, 0xc2, 0xff})},
     {"rate 115455"},
     {"SET-BAUDRATE 115455"}},
    {"the frame",
     Change({{&LC::data_bits, 7},
             {&LC::parity, OVCOMM_PARITY_SPACE},
             {&LC::stop_bits, OVCOMM_STOP_ONE5}}),
     {S({2, 7}), S({3, 5}), S({4, 3})},
     {"data bits 7", "parity S", "stop bits 1.5"},
     {"SET-DATASIZE 7", "SET-PARITY SPACE", "SET-STOPSIZE 1.5"}},
    {"one stop bit, two, no parity, odd",
     Change({{&LC::stop_bits, OVCOMM_STOP_TWO}, {&LC::parity, OVCOMM_PARITY_ODD}}),
     {S({3, 2}), S({4, 2})},
     {"parity O", "stop bits 2"},
     {"SET-PARITY ODD", "SET-STOPSIZE 2"}},
    {"data bits out of range are not asked", Change({{&LC::data_bits, 9}}), {}, {}, {}},
    {"each flow",
     Change({{&LC::flow, OVCOMM_FLOW_RTSCTS}}),
     {S({5, 3})},
     {"flow rtscts"},
     {"SET-CONTROL FLOW HARDWARE"}},
    {"xon/xoff",
     Change({{&LC::flow, OVCOMM_FLOW_XONXOFF}}),
     {S({5, 2})},
     {"flow xonxoff"},
     {"SET-CONTROL FLOW XONXOFF"}},
    {"no flow",
     Change({{&LC::flow, OVCOMM_FLOW_NONE}}),
     {S({5, 1})},
     {"flow none"},
     {"SET-CONTROL FLOW NONE"}},
    {"the lines and a break, in order",
     Change({{&LC::brk, 0}, {&LC::rts, 1}, {&LC::dtr, 0}}),
     {S({5, 9}), S({5, 11}), S({5, 6})},
     {"dtr off", "rts on", "break off"},
     {"SET-CONTROL DTR OFF", "SET-CONTROL RTS ON", "SET-CONTROL BREAK OFF"}},
    {"the other values of each",
     Change({{&LC::brk, 1}, {&LC::rts, 0}, {&LC::dtr, 1}}),
     {S({5, 8}), S({5, 12}), S({5, 5})},
     {"dtr on", "rts off", "break on"},
     {"SET-CONTROL DTR ON", "SET-CONTROL RTS OFF", "SET-CONTROL BREAK ON"}},
    {"purges",
     Change({{&LC::purge, OVCOMM_PURGE_BOTH}}),
     {S({12, 3})},
     {"purge both"},
     {"PURGE-DATA BOTH"}},
    {"the received",
     Change({{&LC::purge, OVCOMM_PURGE_RX}}),
     {S({12, 1})},
     {"purge received"},
     {"PURGE-DATA RECEIVE"}},
    {"the unsent",
     Change({{&LC::purge, OVCOMM_PURGE_TX}}),
     {S({12, 2})},
     {"purge unsent"},
     {"PURGE-DATA TRANSMIT"}},
};

TEST(ComPortClientRequests, OnePerSettingInOrderNamedAndReadByTheServerAsAsked) {
  for (const AskCase& c : kAskCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> payloads, settings, names;
    for (const ComAsk& ask : LineRequests(c.change)) {
      payloads.push_back(ask.payload);
      settings.push_back(ask.setting);
      names.push_back(ask.name);
      // The server's side reads each request as the one setting it asks.
      const ComRequest r = ReadComRequest(ask.payload);
      // Guards against a request that the server's reader in the same code would drop; the values
      // themselves are compared below through the payloads.
      EXPECT_NE(r.kind, ComRequest::kIgnore);
    }
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_EQ(settings, c.settings);
    EXPECT_EQ(names, c.names);
  }
}

TEST(ComPortClientRequests, AServersAnswerIsReadAsTheValueInForce) {
  ComRequest a;
  EXPECT_FALSE(ReadComAnswer("", a));
  // The very payload that ReadComRequest takes as a rate of 9600 is turned down here, since its
  // command lacks the added 100.
  EXPECT_FALSE(ReadComAnswer(S({1, 0, 0, 0x25, 0x80}), a));  // a client's request
  ASSERT_TRUE(ReadComAnswer(S({101, 0, 1, 0xc2, 0}), a));
  EXPECT_EQ(a.kind, ComRequest::kLine);
  EXPECT_EQ(a.change.baud, 115200);
  ASSERT_TRUE(ReadComAnswer(S({103, 3}), a));
  EXPECT_EQ(a.change.parity, OVCOMM_PARITY_EVEN);
  ASSERT_TRUE(ReadComAnswer(S({105, 5}), a));
  EXPECT_EQ(a.change.brk, 1);
  ASSERT_TRUE(ReadComAnswer(S({105, 9}), a));
  EXPECT_EQ(a.change.dtr, 0);
  // The modem state arrives as a notification under 107, the poll's 7 plus 100, and its byte lands
  // in value, not in change.
  ASSERT_TRUE(ReadComAnswer(S({107, 0x33}), a));
  EXPECT_EQ(a.kind, ComRequest::kModemPoll);
  EXPECT_EQ(a.value, 0x33);
  ASSERT_TRUE(ReadComAnswer(S({108}), a));
  EXPECT_EQ(a.kind, ComRequest::kSuspend);
  ASSERT_TRUE(ReadComAnswer(S({109}), a));
  EXPECT_EQ(a.kind, ComRequest::kResume);
  ASSERT_TRUE(ReadComAnswer(S({100, 's', 'e', 'r'}), a));
  EXPECT_EQ(a.kind, ComRequest::kIgnore);  // a signature is no setting
}

// An answer is matched by its setting, not by its value, since a server may keep another value
// than the one asked for.
TEST(ComPortClientRequests, AnAnswerAnswersTheRequestOfItsSetting) {
  struct Case {
    std::string answer, request;
    bool answers;
  };
  // For command 5 the command byte alone does not decide, the value's group does. The answer 5,
  // break on, belongs to the request 6, break off, but not to 9, DTR off. The value 19 counts with
  // the outbound flow and 14 with the inbound one, so of the two only 19 answers a request of 1.
  const Case kCases[] = {
      {S({101, 0, 0, 0x25, 0x80}), S({1, 0, 1, 0xc2, 0}), true},  // another rate: still its answer
      {S({102, 8}), S({2, 7}), true},
      {S({102, 8}), S({3, 1}), false},
      {S({105, 5}), S({5, 6}), true},  // BREAK OFF answered ON
      {S({105, 5}), S({5, 9}), false},
      {S({105, 9}), S({5, 8}), true},
      {S({105, 11}), S({5, 9}), false},  // RTS is not DTR
      {S({105, 12}), S({5, 11}), true},
      {S({105, 3}), S({5, 1}), true},  // the outbound flow
      {S({105, 19}), S({5, 1}), true},
      {S({105, 14}), S({5, 1}), false},  // the inbound one is another setting
      {S({105, 16}), S({5, 13}), true},
      {S({112, 3}), S({12, 3}), true},
      {S({107, 0}), S({7}), false},  // a notification is no setting's answer
  };
  for (const Case& c : kCases) {
    ComRequest a;
    ASSERT_TRUE(ReadComAnswer(c.answer, a));
    EXPECT_EQ(Answers(a, c.request), c.answers)
        << ComValueName(c.request) << " answered " << static_cast<int>(a.command);
  }
}

// Missing or incomplete values give "?", while a complete value without a name gives its number:
// parity 6 is "6", and control 20 is "20" with no group in front.
TEST(ComPortClientRequests, ValuesAreNamedAsTheCommandsSayThem) {
  EXPECT_EQ(ComValueName(S({1, 0, 0, 0x25, 0x80})), "9600");
  EXPECT_EQ(ComValueName(S({1, 0, 0})), "?");
  EXPECT_EQ(ComValueName(S({3, 0})), "ASK");
  EXPECT_EQ(ComValueName(S({3, 1})), "NONE");
  EXPECT_EQ(ComValueName(S({3, 6})), "6");
  EXPECT_EQ(ComValueName(S({4, 3})), "1.5");
  EXPECT_EQ(ComValueName(S({5, 0})), "FLOW ASK");
  EXPECT_EQ(ComValueName(S({5, 16})), "INBOUND FLOW HARDWARE");
  EXPECT_EQ(ComValueName(S({5, 19})), "FLOW DSR");
  EXPECT_EQ(ComValueName(S({5, 20})), "20");
  EXPECT_EQ(ComValueName(S({12, 2})), "TRANSMIT");
  EXPECT_EQ(ComValueName(S({2})), "?");
  EXPECT_EQ(ComValueName(""), "?");
}

}  // namespace
