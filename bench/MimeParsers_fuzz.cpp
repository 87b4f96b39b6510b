// Fuzz target of the IMAP server's message parsers: the header block and
// part measuring over a message file, the ENVELOPE and BODY/BODYSTRUCTURE
// writers over what they parsed (whose output must be well-formed IMAP
// data), the section reader over the parts they found (BODY[n] must be the
// part's measured size, the same bytes in both of its passes), the address,
// mailbox and date parsers and the token reader over a text buffer.
//
// Built with libFuzzer (QLM_LIBFUZZER defined, see fuzz/run_libfuzzer.sh) the
// fuzzer drives LLVMFuzzerTestOneInput.  Built without it, main() is a
// seeded mutator, "MimeParsers_fuzz [rounds [seed [files...]]]": it mutates
// built-in seed messages (and the files named) for that many rounds and ends
// with a line of figures; a crash, a sanitizer report or a parser that stops
// making progress ends it with a failure.
#include "BodyStructure.h"
#include "BufIo.h"
#include "Envelope.h"
#include "Fetch.h"
#include "FolderMessage.h"
#include "FuzzMutate.h"
#include "HeaderParser.h"
#include "Response.h"
#include "Rfc822Address.h"
#include "Search.h"
#include "TextBuffer.h"
#include "TextSearch.h"
#include "TextToken.h"

#include "ErrMsg.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// The message file: one memory file per process, rewritten for each input.
const char* messagePath()
{
    static std::string path;
    if (path.empty()) {
        int fd = memfd_create("qlm-fuzz-message", 0);
        if (fd < 0) {
            perror("memfd_create");
            std::abort();
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    return path.c_str();
}

void writeMessage(const uint8_t* data, size_t size)
{
    int fd = std::atoi(messagePath() + std::strlen("/proc/self/fd/"));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        perror("memory file");
        std::abort();
    }
}

void noProgress(const char* what)
{
    std::fprintf(stderr, "%s made no progress\n", what);
    std::abort();
}

bool samePlace(const TextPosition& a, const TextPosition& b)
{
    return a.chunk == b.chunk && a.offset == b.offset;
}

TextBuffer* bufferOf(const uint8_t* data, size_t size)
{
    TextBuffer* b = TextBuffer_Construct(97); // small chunks: reads cross them
    TextBuffer_Append(b, reinterpret_cast<const char*>(data), size);
    TextBuffer_Append(b, "\r\n", 2);
    return b;
}

// Every mode of the token reader must reach the end of the text.
void readTokens(const uint8_t* data, size_t size)
{
    for (int mode : {0, int('"'), int('('), int('-'), int('[')}) {
        TextBuffer* b = bufferOf(data, size);
        char token[16];
        for (size_t reads = 0;; reads++) {
            if (TextBuffer_Peek(b) == 0 && TextBuffer_PeekAt(b, 1) == 0)
                break;
            TextPosition before, after;
            TextBuffer_Mark(b, &before);
            TextBuffer_ReadToken(b, token, sizeof token, mode);
            TextBuffer_Mark(b, &after);
            if (samePlace(before, after)) {
                // Only a NUL byte in the text stops the reader for good.
                if (TextBuffer_Peek(b) != 0)
                    noProgress("token reader");
                TextBuffer_Skip(b, 1);
            }
            if (reads > 4 * size + 16)
                noProgress("token reader");
        }
        TextBuffer_Delete(&b);
    }
}

// The address list as the header parser reads it, a mailbox and a date.
void parseFieldValues(const uint8_t* data, size_t size)
{
    TextBuffer* b = bufferOf(data, size);
    TextToken* t = new TextToken;
    for (size_t entries = 0;; entries++) {
        AddressEntry* e = nullptr;
        if (Rfc822_ParseAddressEntry(b, &e) != 0)
            break;
        AddressEntry_Delete(&e);
        t->read(b);
        if (!t->is(','))
            break;
        if (entries > size)
            noProgress("address list");
    }
    TextBuffer_Delete(&b);

    b = bufferOf(data, size);
    MailboxAddress* m = nullptr;
    Rfc822_ParseMailbox(b, &m);
    MailboxAddress_Delete(&m);
    TextBuffer_Delete(&b);

    b = bufferOf(data, size);
    HeaderValue* v = HeaderValue_Construct(HEADER_DATE);
    Rfc822_ParseDate(b, v);
    HeaderValue_Delete(&v);
    TextBuffer_Delete(&b);
    delete t;
}

// Offsets and sizes of every part of the tree lie inside the message, and
// the parts of a multipart follow each other in the file.
void checkTree(const BodyPart* root, long long fileSize)
{
    std::vector<const BodyPart*> parts{root};
    while (!parts.empty()) {
        const BodyPart* p = parts.back();
        parts.pop_back();
        bool inside = p->headerOffset >= 0 && p->headerOffset <= fileSize && p->size >= 0 && p->size <= fileSize &&
                      p->lines >= 0 &&
                      (p->embedded == nullptr || (p->bodyOffset >= p->headerOffset && p->bodyOffset <= fileSize));
        if (!inside) {
            std::fprintf(stderr, "part out of the message: offset %lld size %lld lines %lld\n", p->headerOffset,
                         p->size, p->lines);
            std::abort();
        }
        for (const BodyPart* c = p->firstChild; c != nullptr; c = c->nextSibling) {
            if (c->nextSibling != nullptr && c->nextSibling->headerOffset <= c->headerOffset) {
                std::fprintf(stderr, "parts out of order\n");
                std::abort();
            }
            parts.push_back(c);
        }
        if (p->embedded != nullptr)
            parts.push_back(HeaderValue_ContentPart(p->embedded));
    }
}

int collect(IoChannel channel, const char* data, int n)
{
    static_cast<std::string*>(channel)->append(data, static_cast<size_t>(n));
    return n;
}

// Parentheses balance outside quoted strings and literals, every quoted
// string and literal is complete, and nothing follows the last parenthesis.
void checkWellFormed(const std::string& text, const char* what)
{
    long depth = 0;
    bool bad = false;
    for (size_t i = 0; i < text.size() && !bad; i++) {
        char c = text[i];
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            bad = --depth < 0;
        } else if (c == '"') {
            for (i++; i < text.size() && text[i] != '"'; i++)
                if (text[i] == '\\' || text[i] == '\r' || text[i] == '\n')
                    bad = true;
            bad = bad || i >= text.size();
        } else if (c == '{') {
            size_t close = text.find("}\r\n", i);
            bad = close == std::string::npos;
            if (!bad)
                i = close + 2 + std::strtoul(text.c_str() + i + 1, nullptr, 10);
            bad = bad || i >= text.size() + 1;
        } else if (c == '\r' || c == '\n') {
            bad = true;
        }
    }
    if (bad || depth != 0) {
        std::fprintf(stderr, "malformed %s: %s\n", what, text.c_str());
        std::abort();
    }
}

void writeStructures(HeaderValue* chain)
{
    struct Form {
        const char* what;
        int kind; // 0 the envelope
    } forms[] = {{"ENVELOPE", 0}, {"BODY", BODY_ITEM_PLAIN}, {"BODYSTRUCTURE", BODY_ITEM_STRUCTURE}};
    for (const Form& f : forms) {
        std::string out;
        BufIo* client = nullptr;
        BufIo_Open(&out, collect, nullptr, nullptr, nullptr, &client);
        ResponseWriter* writer = nullptr;
        Response_Open(&writer, &client, nullptr);
        if (f.kind == 0) {
            Response_Write(writer, "(", 1, 0);
            Envelope_Write(writer, chain);
            Response_Write(writer, ")", 1, 0);
        } else {
            BodyStructure_Write(HeaderValue_ContentPart(chain), writer, f.kind);
        }
        Response_Close(&writer, nullptr, nullptr);
        BufIo_Flush(&client);
        BufIo_Close(&client);
        if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
            out.resize(out.size() - 2);
        checkWellFormed(out, f.what);
    }
}

// The folder directory of the section reader, with the message as the
// file of UID 1: one private directory per process.
const std::string& sectionDirectory()
{
    static std::string directory;
    if (directory.empty()) {
        char name[] = "/tmp/qlm-fuzz-sections.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            perror("mkdtemp");
            std::abort();
        }
        directory = std::string(name) + "/";
        std::atexit([] {
            std::string file = directory + "D0000001.822";
            unlink(file.c_str());
            rmdir(directory.c_str());
        });
    }
    return directory;
}

// The message as the file of UID 1 in the section directory: its path.
std::string writeSectionFile(const uint8_t* data, size_t size)
{
    std::string path = sectionDirectory() + "D0000001.822";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        perror(path.c_str());
        std::abort();
    }
    close(fd);
    return path;
}

// Every line end is CR LF: the stream then returns the file's bytes as
// they are, and a section's length is its measured size.
bool cleanLineEnds(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\r' && (i + 1 >= size || data[i + 1] != '\n'))
            return false;
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r'))
            return false;
    }
    return true;
}

// BODY[n] of every part the structure found, through both passes of the
// section reader: the counting pass and the writing pass agree, and with
// clean line ends each section is as long as the part's measured body.
void readSections(HeaderValue* chain, const uint8_t* data, size_t size)
{
    std::string path = writeSectionFile(data, size);
    const bool clean = cleanLineEnds(data, size);
    FolderMessage* message = new FolderMessage;
    message->uid = 1;
    message->size = static_cast<long long>(size);
    message->parsed = chain;
    // The parts with their numbers: those of a multipart's children, and
    // of the root of the message a MESSAGE part holds.
    struct Numbered {
        const BodyPart* part;
        std::vector<uint32_t> numbers;
    };
    std::vector<Numbered> work;
    const BodyPart* root = HeaderValue_ContentPart(chain);
    auto children = [&](const BodyPart* p, const std::vector<uint32_t>& numbers) {
        uint32_t n = 1;
        for (const BodyPart* c = p->firstChild; c != nullptr && n <= 8; c = c->nextSibling, n++) {
            std::vector<uint32_t> more = numbers;
            more.push_back(n);
            work.push_back({c, more});
        }
    };
    if (root != nullptr && root->firstChild != nullptr)
        children(root, {});
    else if (root != nullptr)
        work.push_back({root, {1}});
    size_t sections = 0;
    while (!work.empty() && sections < 64) {
        Numbered next = work.back();
        work.pop_back();
        sections++;
        FetchItem item;
        item.kind = FETCH_SECTION;
        FetchSection** tail = &item.section;
        for (uint32_t n : next.numbers) {
            *tail = new FetchSection;
            (*tail)->number = n;
            tail = &(*tail)->next;
        }
        long long counted = -1, written = -1;
        int code = 0;
        int r = Fetch_WriteSection(message, sectionDirectory().c_str(), nullptr, &item, &counted, &code);
        std::string out;
        BufIo* client = nullptr;
        BufIo_Open(&out, collect, nullptr, nullptr, nullptr, &client);
        ResponseWriter* writer = nullptr;
        Response_Open(&writer, &client, nullptr);
        int w = Fetch_WriteSection(message, sectionDirectory().c_str(), writer, &item, &written, &code);
        Response_Close(&writer, nullptr, nullptr);
        BufIo_Flush(&client);
        BufIo_Close(&client);
        FetchSection_Delete(&item.section);
        if (r != w || counted != written || (r == 0 && clean && counted != next.part->size)) {
            std::string numbers;
            for (uint32_t n : next.numbers)
                numbers += (numbers.empty() ? "" : ".") + std::to_string(n);
            std::fprintf(stderr,
                         "section reader: BODY[%s] results %d %d, bytes %lld %lld, "
                         "part size %lld\n",
                         numbers.c_str(), r, w, counted, written, next.part->size);
            fuzz::fail("BODY[n] as the structure measured it", std::string(reinterpret_cast<const char*>(data), size));
        }
        const BodyPart* p = next.part;
        if (p->firstChild != nullptr) {
            children(p, next.numbers);
        } else if (const BodyPart* inner = HeaderValue_ContentPart(p->embedded)) {
            if (inner->firstChild != nullptr)
                children(inner, next.numbers);
            else
                work.push_back({inner, [&] {
                                    auto m = next.numbers;
                                    m.push_back(1);
                                    return m;
                                }()});
        }
    }
    message->parsed = nullptr;
    delete message;
}

std::string rendered(HeaderValue* chain, int kind)
{
    ResponseWriter* w = nullptr;
    Response_OpenBuffer(&w);
    if (kind == 0)
        Envelope_Write(w, chain);
    else if (BodyPart* root = HeaderValue_ContentPart(chain))
        BodyStructure_Write(root, w, kind);
    else
        Response_Write(w, "NIL", 3, 0);
    std::string out = Response_TakeBuffer(w);
    Response_Close(&w, nullptr, nullptr);
    return out;
}

void differ(const char* what, const std::string& a, const std::string& b, const uint8_t* data, size_t size)
{
    std::fprintf(stderr, "message cache: %s differs:\n%s\n----\n%s\n", what, a.c_str(), b.c_str());
    fuzz::fail("answers from the message cache as from the file",
               std::string(reinterpret_cast<const char*>(data), size));
}

// The pieces of the line reader over the bytes, as BufIo_ReadLine gives them.
std::string bufIoPieces(const uint8_t* data, size_t size)
{
    struct Source {
        const uint8_t* data;
        size_t size, at;
    } source{data, size, 0};
    BufIo* io = nullptr;
    BufIo_Open(
        &source, nullptr,
        [](IoChannel c, char* buffer, int n) {
            auto* s = static_cast<Source*>(c);
            size_t take = std::min(static_cast<size_t>(n), s->size - s->at);
            std::memcpy(buffer, s->data + s->at, take);
            s->at += take;
            return static_cast<int>(take);
        },
        nullptr, nullptr, &io);
    std::string out;
    char line[BUFIO_LINESIZE], end[BUFIO_ENDSIZE];
    for (;;) {
        int r = BufIo_ReadLine(&io, line, end);
        bool last = r == 0 && end[0] == '\0';
        if (last && std::strlen(line) == 0)
            break;
        out += std::string(line) + (end[0] != '\0' ? "|E|" : "|-|");
        if (last)
            break;
    }
    BufIo_Close(&io);
    return out;
}

// The message's cache record read back: every answer it gives is the
// answer from parsing the file.
void compareWithCache(const uint8_t* data, size_t size)
{
    std::string path = writeSectionFile(data, size);
    std::string payload;
    if (!Fetch_BuildCacheRecord(path.c_str(), static_cast<long long>(size), &payload))
        return;
    CachedMessage record;
    if (!Fetch_ReadCacheRecord(payload.data(), payload.size(), &record)) {
        std::fprintf(stderr, "a cache record that does not read back\n");
        std::abort();
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string pieces;
    LinePieceReader reader(bytes, size);
    LinePiece piece;
    while (reader.next(&piece)) {
        pieces += std::string(piece.text, piece.length) + (piece.lineEnded ? "|E|" : "|-|");
        if (piece.last)
            break;
    }
    if (pieces != bufIoPieces(data, size))
        differ("the line pieces", pieces, bufIoPieces(data, size), data, size);
    // The header searches, with texts taken from the message itself.
    const char* fields[] = {"Subject", "From", "TO", "cc", "Bcc", "Date", "Message-ID", "References"};
    std::vector<std::string> texts = {"", "a", "e"};
    for (size_t at = 0; at + 3 <= size && texts.size() < 8; at += 1 + size / 5)
        texts.push_back(std::string(bytes + at, strnlen(bytes + at, 3)));
    for (const char* f : fields)
        for (const std::string& t : texts)
            if (record.hasSearch && Text_HeaderContains(bytes, size, f, t.c_str()) !=
                                        Text_HeaderContains(record.search.data(), record.search.size(), f, t.c_str()))
                differ("a header search", f, t, data, size);
    HeaderValue* headerOnly = nullptr;
    int parsedHeader = Message_ParseFile(path.c_str(), static_cast<long long>(size), 1, &headerOnly);
    if ((parsedHeader == 0) != record.parsed)
        differ("whether the header parses", record.parsed ? "cached" : "not", "", data, size);
    if (parsedHeader == 0) {
        if (rendered(headerOnly, 0) != std::string(record.envelope))
            differ("ENVELOPE", rendered(headerOnly, 0), std::string(record.envelope), data, size);
        int kinds[] = {HEADER_FROM, HEADER_TO, HEADER_CC, HEADER_BCC};
        for (int i = 0; i < 4; i++)
            if (Search_AddressText(headerOnly, kinds[i]) != std::string(record.addresses[i]))
                differ("an address text", Search_AddressText(headerOnly, kinds[i]), std::string(record.addresses[i]),
                       data, size);
    }
    HeaderValue_Delete(&headerOnly);
    if (!record.parsed)
        return;
    HeaderValue* chain = nullptr;
    Message_ParseFile(path.c_str(), static_cast<long long>(size), 0, &chain);
    if (rendered(chain, BODY_ITEM_STRUCTURE) != std::string(record.structure))
        differ("BODYSTRUCTURE", rendered(chain, BODY_ITEM_STRUCTURE), std::string(record.structure), data, size);
    if (rendered(chain, BODY_ITEM_PLAIN) != std::string(record.body))
        differ("BODY", rendered(chain, BODY_ITEM_PLAIN), std::string(record.body), data, size);
    // Sections through the file's tree and through the record's.
    FolderMessage* message = new FolderMessage;
    message->uid = 1;
    message->size = static_cast<long long>(size);
    const char* sections[] = {
        "BODY[HEADER.FIELDS (FROM SUBJECT)]",
        "BODY[HEADER.FIELDS (To cc DATE References)]<2.30>",
        "BODY[HEADER]",
        "BODY[HEADER.FIELDS.NOT (Subject)]",
        "BODY[HEADER]<3.9>",
        "BODY[TEXT]",
        "BODY[1]",
        "BODY[1.MIME]",
        "BODY[2]",
        "BODY[2.TEXT]",
        "BODY[2.HEADER]",
        "BODY[1.1]",
        "BODY[2.1.HEADER.FIELDS (SUBJECT)]",
        "RFC822.TEXT",
    };
    for (const char* text : sections) {
        FetchItem* items = nullptr;
        int needsFile = 0, headerOnlyItem = 0;
        if (Fetch_ParseItems(text, &items, &needsFile, &headerOnlyItem) != 0)
            std::abort();
        std::string answers[2];
        for (int cached = 0; cached < 2; cached++) {
            message->parsed = cached ? Fetch_CachedTree(record) : chain;
            SectionData section;
            int code = 0;
            int r = Fetch_ReadSection(message, sectionDirectory().c_str(), items, cached ? &record : nullptr, &section,
                                      &code);
            answers[cached] = std::to_string(r) + "/" + std::to_string(code) + " " + std::to_string(section.length) +
                              " " + section.bytes;
            if (cached)
                HeaderValue_Delete(&message->parsed);
        }
        message->parsed = nullptr;
        FetchItem_Delete(&items);
        if (answers[0] != answers[1])
            differ(text, answers[0], answers[1], data, size);
    }
    delete message;
    HeaderValue_Delete(&chain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        ErrMsg_Init();
        started = true;
    }
    writeMessage(data, size);
    for (int headerOnly : {0, 1}) {
        HeaderValue* chain = nullptr;
        Message_ParseFile(messagePath(), 0, headerOnly, &chain);
        if (chain != nullptr) {
            checkTree(HeaderValue_ContentPart(chain), static_cast<long long>(size));
            writeStructures(chain);
            if (!headerOnly)
                readSections(chain, data, size);
        }
        HeaderValue_Delete(&chain);
    }
    compareWithCache(data, size);
    readTokens(data, size);
    parseFieldValues(data, size);
    return 0;
}

#ifndef QLM_LIBFUZZER

namespace {

const char* const seeds[] = {
    "From: John Smith <js@example.org>\r\nTo: a@x, \"B, b\" <b@y>, Team: c@z, d@w;\r\n"
    "cc: node::user, <@r1,@r2:e@v>\r\nSubject: Hello (world) \"quoted\"\r\n"
    "Date: Tue, 14 Oct 1997 10:20:30 +0200 (CEST)\r\nMessage-ID: <id@host>\r\n\r\nbody\r\n",
    "Content-Type: multipart/mixed; boundary=\"XyZ\"\r\n\r\npreamble\r\n--XyZ\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n"
    "\r\none\r\n--XyZ\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
    "Content-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\n\r\nx\r\n--in--\r\n"
    "--XyZ\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\nContent-Language: en, de\r\n"
    "Content-ID: <p@x>\r\n\r\ndata\r\n--XyZ--\r\nepilogue\r\n",
    "Date: 17-Jul-1996 02:44:25 -0700\r\nReply-to: Group: ;\r\nbcc: x@[192.0.2.1]\r\n\r\n",
    "From someone Mon Jan  1 00:00:00 2024\r\nSubject: mbox\r\n\r\nbody",
    "Subject: folded\r\n\tline\r\nContent-Type: text/html;\r\n charset=\"utf-8\"\r\n\r\n<p>",
};

std::string mutate(std::string s, std::mt19937& random, const std::vector<std::string>& pool)
{
    // Specials of the header syntax, boundaries, pieces of other inputs,
    // nesting grown by repeats, and runs of up to 1100 characters.
    static const fuzz::Limits limits = {8, 65536, "\r\n--XyZ\r\n", 1100};
    return fuzz::mutate(std::move(s), random, ":;<>@,.()\"\\[]\r\n\t -=/a", pool, limits);
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments: rounds, random seed, then seed files.
    long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
    unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
    std::vector<std::string> pool(std::begin(seeds), std::end(seeds));
    for (int i = 3; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        pool.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::mt19937 random(seed);
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (long i = 0; i < iterations; i++) {
        std::string input = mutate(pool[random() % pool.size()], random, pool);
        bytes += input.size();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        // Inputs that grew stay as seeds, so mutations build on each other.
        if (random() % 16 == 0 && pool.size() < 256)
            pool.push_back(input);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("MimeParsers_fuzz: %ld inputs, %.1f MB, %.1f s, %.0f inputs/s, seed %u\n", iterations,
                static_cast<double>(bytes) / 1e6, seconds, static_cast<double>(iterations) / seconds, seed);
    return 0;
}

#endif
