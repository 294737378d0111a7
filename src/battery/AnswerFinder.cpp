/*
 * Decides, for one exchange attempt, which incoming frame is the pack's answer to a request and
 * counts what else came. begin() arms the FrameScanner with the request; feed() and then end()
 * pass the scanner's pieces to judge(), which either decides (answer or foreign address) or shows
 * the piece and goes on waiting. Every piece passes through show(), which updates counts_ and
 * calls the listener. wireVerdict later reads the summed counts to explain a pack that did not
 * answer.
 */
#include "battery/AnswerFinder.h"

// Each counter's names and its WireCounts member; +=, -= and == loop over this table, so a counter
// added here is covered by all three.
const WireCountField wireCountFields[WIRE_COUNT_FIELDS] = {
    {"answers", "answers", "answer_frames", "frames taken as the answer to a request", &WireCounts::answers},
    {"echoes", "echoes", "echo_frames", "copies of a request not taken as its answer", &WireCounts::echoes},
    {"otherAddress", "from another address", "other_address_frames", "frames from another address",
     &WireCounts::otherAddress},
    {"otherCid", "with another CID", "other_cid_frames", "frames of the pack with another CID (late answers)",
     &WireCounts::otherCid},
    {"badChecksum", "bad checksums", "bad_checksum_frames", "frames whose checksum was wrong",
     &WireCounts::badChecksum},
    {"cutFrames", "cut frames", "cut_frames", "frames cut short", &WireCounts::cut},
    {"noiseBytes", "noise bytes", "noise_bytes", "bytes of no frame", &WireCounts::noiseBytes},
    {"unanswered", "attempts without an answer", "unanswered_attempts", "exchange attempts that ended without an answer",
     &WireCounts::unanswered},
};

WireCounts& WireCounts::operator+=(const WireCounts& o)
{
    for (const WireCountField& f : wireCountFields)
        this->*f.member += o.*f.member;
    return *this;
}

WireCounts& WireCounts::operator-=(const WireCounts& o)
{
    for (const WireCountField& f : wireCountFields)
        this->*f.member -= o.*f.member;
    return *this;
}

bool WireCounts::operator==(const WireCounts& o) const
{
    for (const WireCountField& f : wireCountFields)
        if (this->*f.member != o.*f.member)
            return false;
    return true;
}

WireVerdict wireVerdict(const WireCounts& c)
{
    // The tests run in priority order: with answers 0, otherAddress 0, badChecksum 2 and otherCid
    // 3, the verdict is BAD_CHECKSUM.
    if (c.answers > 0)
        return WireVerdict::ANSWERED;
    if (c.otherAddress > 0)
        return WireVerdict::OTHER_ADDRESS;
    if (c.badChecksum > 0)
        return WireVerdict::BAD_CHECKSUM;
    // A pack that keeps talking leaves cut frames at the attempts' edges:
    // its frames tell more than those.
    if (c.otherCid > 0)
        return WireVerdict::OTHER_CID;
    if (c.noiseBytes > 0 || c.cut > 0)
        return WireVerdict::NOISE;
    if (c.echoes > 0)
        return WireVerdict::ECHO_ONLY;
    return WireVerdict::SILENT;
}

const char* wireVerdictText(WireVerdict v)
{
    switch (v) {
    case WireVerdict::ANSWERED:
        return "the pack answered";
    case WireVerdict::OTHER_ADDRESS:
        return "answers came from another address: check the pack's address";
    case WireVerdict::BAD_CHECKSUM:
        return "answers came with bad checksums: check the bus's baud rate and parity, and noise on the wiring";
    case WireVerdict::NOISE:
        return "only bytes that form no frame came: check the bus's baud rate and parity, and the wiring";
    case WireVerdict::ECHO_ONLY:
        return "only the echo of the requests came (the adapter echoes; the pack is silent): check the address, "
               "wiring and power";
    case WireVerdict::OTHER_CID:
        return "only frames of the pack answering other requests came: late answers, or a pack that keeps talking";
    case WireVerdict::SILENT:
        return "nothing came back: check the address, wiring and power, and the bus's baud rate (a pack at "
               "another speed cannot read the requests)";
    }
    // Reached only for a value outside the enum.
    return "?";
}

const char* pieceClassName(PieceClass c)
{
    switch (c) {
    case PieceClass::ANSWER:
        return "ANSWER";
    case PieceClass::ECHO_FRAME:
        return "ECHO";
    case PieceClass::OTHER_ADDRESS:
        return "OTHER ADDRESS";
    case PieceClass::OTHER_CID:
        return "OTHER CID";
    case PieceClass::BAD_CHECKSUM:
        return "BAD CHECKSUM";
    case PieceClass::CUT:
        return "CUT";
    case PieceClass::NOISE:
        return "NOISE";
    }
    // Reached only for a value outside the enum.
    return "?";
}

AnswerFinder::AnswerFinder(int maxFrame, int address) : scanner(maxFrame), address(address) {}

void AnswerFinder::begin(const uint8_t* request, int size, BusEcho echo)
{
    busEcho = echo;
    // counts_ is not cleared here, so the counts add up across attempts.
    echoSeen_ = false;
    scanner.reset();
    scanner.expect(request, size);
    // Byte 2 of a frame is its CID and byte 3 its payload length, as copyPiece reads them.
    requestCid_ = size > 2 ? request[2] : 0;
    requestHasPayload = size > 3 && request[3] > 0;
    pendingCopy.clear();
    decided.clear();
    done = false;
    outcome = PENDING;
}

void AnswerFinder::show(PieceClass what, const FrameScanner::Piece& piece)
{
    switch (what) {
    case PieceClass::ANSWER:
        ++counts_.answers;
        break;
    case PieceClass::ECHO_FRAME:
        ++counts_.echoes;
        echoSeen_ = true;
        break;
    case PieceClass::OTHER_ADDRESS:
        ++counts_.otherAddress;
        break;
    case PieceClass::OTHER_CID:
        ++counts_.otherCid;
        break;
    case PieceClass::BAD_CHECKSUM:
        ++counts_.badChecksum;
        break;
    case PieceClass::CUT:
        ++counts_.cut;
        break;
    case PieceClass::NOISE:
        // Noise counts bytes; every other class counts pieces.
        counts_.noiseBytes += static_cast<uint64_t>(piece.size);
        break;
    }
    if (listener_)
        listener_(what, piece);
}

namespace {

// Needs at least 4 bytes; `p.bytes` points into `bytes`, so the vector must outlive the piece.
FrameScanner::Piece copyPiece(const std::vector<uint8_t>& bytes)
{
    FrameScanner::Piece p;
    p.kind = FrameScanner::Kind::FRAME;
    p.bytes = bytes.data();
    p.size = static_cast<int>(bytes.size());
    p.address = bytes[1];
    p.cid = bytes[2];
    p.payloadLength = bytes[3];
    p.endOk = true;
    p.copy = true;
    return p;
}

}  // namespace

void AnswerFinder::resolveCopyAsEcho()
{
    if (pendingCopy.empty())
        return;
    // show runs before the clear, while the piece still points into pendingCopy.
    show(PieceClass::ECHO_FRAME, copyPiece(pendingCopy));
    pendingCopy.clear();
}

AnswerFinder::Result AnswerFinder::decide(PieceClass what, const FrameScanner::Piece& piece, Result result)
{
    // A copy still held is counted as the echo before the deciding piece, so the echo's count
    // comes first.
    resolveCopyAsEcho();
    decided.assign(piece.bytes, piece.bytes + piece.size);
    show(what, piece);
    // `done` and `outcome` make every later feed() and end() return this result without reading
    // more.
    done = true;
    outcome = result;
    return result;
}

AnswerFinder::Result AnswerFinder::judge(const FrameScanner::Piece& piece)
{
    switch (piece.kind) {
    case FrameScanner::Kind::NOISE:
        show(PieceClass::NOISE, piece);
        return PENDING;
    case FrameScanner::Kind::BAD_CHECKSUM:
        show(PieceClass::BAD_CHECKSUM, piece);
        return PENDING;
    case FrameScanner::Kind::CUT:
        show(PieceClass::CUT, piece);
        return PENDING;
    case FrameScanner::Kind::FRAME:
        break;
    }
    if (piece.copy) {
        if (!requestHasPayload) {
            show(PieceClass::ECHO_FRAME, piece);  // its answer carries a payload: never a copy
            return PENDING;
        }
        // With BusEcho::NO_ECHO, or once the echo has been seen, a copy of the request can only be
        // the answer.
        if (busEcho == BusEcho::NO_ECHO || echoSeen_)
            return decide(PieceClass::ANSWER, piece, ANSWER);  // no echo here, or the echo came first
        if (busEcho == BusEcho::ECHOES) {
            show(PieceClass::ECHO_FRAME, piece);
            return PENDING;
        }
        // Echo behaviour unknown: the first copy is kept back. A second copy decides it (echo,
        // then answer); any other deciding piece makes it the echo; at end() it becomes the
        // answer.
        if (pendingCopy.empty()) {
            pendingCopy.assign(piece.bytes, piece.bytes + piece.size);  // an echo, or the answer
            return PENDING;
        }
        return decide(PieceClass::ANSWER, piece, ANSWER);  // the echo, then the answer
    }
    if (piece.address != address)
        return decide(PieceClass::OTHER_ADDRESS, piece, FOREIGN);
    // A frame with this address but another CID answers some other request, so the wait goes on.
    if (piece.cid != requestCid_) {
        show(PieceClass::OTHER_CID, piece);
        return PENDING;
    }
    return decide(PieceClass::ANSWER, piece, ANSWER);
}

AnswerFinder::Result AnswerFinder::feed(const uint8_t* bytes, size_t size)
{
    if (done)
        return outcome;
    scanner.feed(bytes, size);
    FrameScanner::Piece piece;
    // Stops at the first piece that decides.
    while (scanner.next(&piece)) {
        Result r = judge(piece);
        if (r != PENDING)
            return r;
    }
    return PENDING;
}

AnswerFinder::Result AnswerFinder::end()
{
    if (done)
        return outcome;
    FrameScanner::Piece piece;
    // finish() hands over what the scanner still holds once no more bytes will come.
    while (scanner.finish(&piece)) {
        Result r = judge(piece);
        if (r != PENDING)
            return r;
    }
    if (!pendingCopy.empty()) {
        // Nothing else answered: the copy was the pack's answer.
        std::vector<uint8_t> copy;
        copy.swap(pendingCopy);
        // `copy` lives until decide has copied its bytes into `decided`.
        return decide(PieceClass::ANSWER, copyPiece(copy), ANSWER);
    }
    ++counts_.unanswered;
    done = true;
    // PENDING from end() means the attempt got no answer; `done` makes any later call return the
    // same.
    return PENDING;
}
