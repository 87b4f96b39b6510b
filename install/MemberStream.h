// The member streams of the distribution archive: a member's packed data
// copied (method 2), decoded (method 3) or inflated (method 4) from a
// source file to a target file, and packed the same ways for the archive
// writer.  Unpacking reads at most the member's packed size; a cancelled
// stream stops and gives false; a failure of the files or a bad table or
// zlib stream throws.
#pragma once

#include "Huffman.h"
#include "SetupFile.h"

#include <cstddef>
#include <cstdint>

class CMemberStream {
public:
    virtual ~CMemberStream() = default;
    virtual void Cancel() { m_cancel = true; }
    virtual int ReadByte();
    virtual size_t ReadBlock(void* buffer, size_t length);
    virtual void WriteByte(int byte);
    virtual void WriteBlock(const void* buffer, size_t length);
    virtual bool EncodeAll() = 0;
    bool Encode(CSetupFile* source, CSetupFile* target);
    virtual bool DecodeAll(uint64_t packedSize, uint64_t unpackedSize) = 0;
    bool Decode(CSetupFile* source, CSetupFile* target, uint64_t packedSize, uint64_t unpackedSize);
    bool IsCancelled() const { return m_cancel; }

protected:
    CSetupFile* m_source = nullptr;
    CSetupFile* m_target = nullptr;
    bool m_cancel = false;
    bool m_encoding = false;
    bool m_decoding = false;

private:
    template <class F> bool Run(CSetupFile* source, CSetupFile* target, bool encoding, F operation);
};

class CStoredStream : public CMemberStream {
public:
    bool EncodeAll() override;
    bool DecodeAll(uint64_t packedSize, uint64_t unpackedSize) override;

private:
    unsigned char m_buffer[16384];
};

class CHuffmanStream : public CMemberStream {
public:
    bool EncodeAll() override;
    bool DecodeAll(uint64_t packedSize, uint64_t unpackedSize) override;

private:
    CHuffmanDecoder m_codec;
};

class CZLibStream : public CMemberStream {
public:
    bool EncodeAll() override;
    bool DecodeAll(uint64_t packedSize, uint64_t unpackedSize) override;
};

// A zlib result: 0 and 1 pass, the others throw.
void CheckZLibResult(int result);
