/*
 * Copies member data from one file to another, packing or unpacking it by one of three methods:
 * stored, Huffman or zlib. Encode and Decode both go through Run, which sets source, target and
 * flags for the length of one operation; EncodeAll and DecodeAll then move the data through
 * ReadBlock and WriteBlock. The decoders work to the sizes the caller passes, while the stored and
 * zlib encoders read until the source is empty. On a cancel the stored and zlib decoders return
 * false, leaving what was already written in the target.
 */
#include "MemberStream.h"

#include "Exceptions.h"

#include <cerrno>
#include <zlib.h>

int CMemberStream::ReadByte()
{
    // Unsigned, so that the byte 0xFF comes back as 255 and stays apart from the -1 for the end.
    unsigned char c;
    return m_source->Read(&c, 1) == 1 ? c : -1;
}

size_t CMemberStream::ReadBlock(void* buffer, size_t length)
{
    return m_source->Read(buffer, length);
}

void CMemberStream::WriteByte(int byte)
{
    unsigned char c = static_cast<unsigned char>(byte);
    m_target->Write(&c, 1);
}

void CMemberStream::WriteBlock(const void* buffer, size_t length)
{
    m_target->Write(buffer, length);
}

template <class F> bool CMemberStream::Run(CSetupFile* source, CSetupFile* target, bool encoding, F operation)
{
    m_source = source;
    m_target = target;
    // A cancel counts only while an operation runs; one set earlier is forgotten here.
    m_cancel = false;
    m_encoding = encoding;
    m_decoding = !encoding;
    // The destructor runs on exceptions too, so no pointer to the caller's files is left behind.
    struct Clear {
        CMemberStream* s;
        ~Clear()
        {
            s->m_encoding = s->m_decoding = false;
            s->m_source = s->m_target = nullptr;
        }
    } clear{this};
    return operation();
}

bool CMemberStream::Encode(CSetupFile* source, CSetupFile* target)
{
    return Run(source, target, true, [this] { return EncodeAll(); });
}

bool CMemberStream::Decode(CSetupFile* source, CSetupFile* target, uint64_t packedSize, uint64_t unpackedSize)
{
    return Run(source, target, false, [&] { return DecodeAll(packedSize, unpackedSize); });
}

bool CStoredStream::EncodeAll()
{
    for (;;) {
        size_t n = ReadBlock(m_buffer, sizeof m_buffer);
        if (n == 0)
            return true;
        WriteBlock(m_buffer, n);
    }
}

bool CStoredStream::DecodeAll(uint64_t packedSize, uint64_t)
{
    // The packed size sets the end, not the end of the file, so nothing after the member's data is
    // read. A source that ends sooner throws.
    uint64_t left = packedSize;
    while (left > 0) {
        if (m_cancel)
            return false;
        size_t want = left < sizeof m_buffer ? static_cast<size_t>(left) : sizeof m_buffer;
        size_t n = ReadBlock(m_buffer, want);
        if (n == 0)
            CFileException::Throw(fileEndOfFile, -1, m_source->GetPath().Str());
        WriteBlock(m_buffer, n);
        left -= n;
    }
    return true;
}

bool CHuffmanStream::EncodeAll()
{
    m_codec.Encode([this](unsigned char* b, size_t n) { return ReadBlock(b, n); },
                   [this](const unsigned char* b, size_t n) { WriteBlock(b, n); });
    return true;
}

bool CHuffmanStream::DecodeAll(uint64_t packedSize, uint64_t unpackedSize)
{
    // The codec gets the address of m_cancel rather than its value, so that a cancel set during
    // the run can reach it.
    return m_codec.Decode([this](unsigned char* b, size_t n) { return ReadBlock(b, n); },
                          [this](const unsigned char* b, size_t n) { WriteBlock(b, n); }, packedSize, unpackedSize,
                          &m_cancel);
}

// Returns only for Z_OK and Z_STREAM_END and throws for the rest, so callers need no test of their
// own. Results without a case, such as Z_NEED_DICT, become code 1.
void CheckZLibResult(int result)
{
    switch (result) {
    case Z_OK:
    case Z_STREAM_END:
        return;
    case Z_STREAM_ERROR:
        throw CZLibException(2);
    case Z_DATA_ERROR:
        throw CZLibException(3);
    case Z_BUF_ERROR:
        throw CZLibException(4);
    case Z_MEM_ERROR:
        throw CMemoryException();
    case Z_ERRNO:
        CFileException::ThrowErrno(errno != 0 ? errno : EIO);
    default:
        throw CZLibException(1);
    }
}

namespace {

// Ends the zlib stream when an exception or a cancel leaves the function early. open must be set
// only after a successful init, as there is nothing to end before that.
struct ZStream {
    z_stream z{};
    bool inflating;
    bool open = false;
    explicit ZStream(bool inflate) : inflating(inflate) {}
    ~ZStream()
    {
        if (open)
            inflating ? inflateEnd(&z) : deflateEnd(&z);
    }
};

} // namespace

bool CZLibStream::DecodeAll(uint64_t packedSize, uint64_t unpackedSize)
{
    ZStream s(true);
    CheckZLibResult(inflateInit(&s.z));
    s.open = true;
    unsigned char in[4096], out[4096];
    uint64_t taken = 0, total = 0;
    s.z.avail_in = 0;
    bool ended = false;
    while (total < unpackedSize) {
        if (m_cancel)
            return false;
        if (s.z.avail_in == 0 && taken < packedSize) {
            size_t want = packedSize - taken < sizeof in ? static_cast<size_t>(packedSize - taken) : sizeof in;
            size_t n = ReadBlock(in, want);
            taken += want; // what did not come is not there
            s.z.next_in = in;
            s.z.avail_in = static_cast<uInt>(n);
        }
        // Output is limited to what the member still lacks: for 5000 bytes the first round offers
        // 4096 and, once those are filled, the next offers 904. More than unpackedSize is
        // therefore never written.
        uint64_t room = unpackedSize - total;
        s.z.next_out = out;
        s.z.avail_out = static_cast<uInt>(room < sizeof out ? room : sizeof out);
        uInt before = s.z.avail_out;
        int r = inflate(&s.z, Z_NO_FLUSH);
        size_t produced = before - s.z.avail_out;
        if (produced != 0)
            WriteBlock(out, produced);
        total += produced;
        if (r == Z_STREAM_END) {
            ended = true;
            break;
        }
        CheckZLibResult(r);
        if (produced == 0 && s.z.avail_in == 0 && taken >= packedSize)
            CheckZLibResult(Z_BUF_ERROR); // the packed data ended early
    }
    if (ended && total < unpackedSize)
        CheckZLibResult(Z_DATA_ERROR); // the stream ended short of its size
    int r = inflateEnd(&s.z);
    // Cleared before the result is checked, or the destructor would end the stream a second time
    // when the check throws.
    s.open = false;
    CheckZLibResult(r);
    return true;
}

bool CZLibStream::EncodeAll()
{
    ZStream s(false);
    CheckZLibResult(deflateInit(&s.z, Z_DEFAULT_COMPRESSION));
    s.open = true;
    unsigned char in[4096], out[4096];
    bool sourceEnded = false;
    int r = Z_OK;
    do {
        if (s.z.avail_in == 0 && !sourceEnded) {
            size_t n = ReadBlock(in, sizeof in);
            // An empty read marks the end, and from then on deflate is called with Z_FINISH until
            // it reports Z_STREAM_END. An empty source gets there in the first round and still
            // yields a valid stream.
            sourceEnded = n == 0;
            s.z.next_in = in;
            s.z.avail_in = static_cast<uInt>(n);
        }
        s.z.next_out = out;
        s.z.avail_out = sizeof out;
        r = deflate(&s.z, sourceEnded ? Z_FINISH : Z_NO_FLUSH);
        // From deflate, Z_BUF_ERROR means only that this round made no progress; the next one
        // offers a fresh output buffer, so it is not an error here.
        if (r != Z_BUF_ERROR)
            CheckZLibResult(r);
        size_t produced = sizeof out - s.z.avail_out;
        if (produced != 0)
            WriteBlock(out, produced);
    } while (r != Z_STREAM_END);
    r = deflateEnd(&s.z);
    s.open = false;
    CheckZLibResult(r);
    return true;
}
