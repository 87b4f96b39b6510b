// Seeded mutation fuzzer of the folder store's change log as it is read
// back from disk: the line parser, and a folder opened over a mutated log
// beside its index.  Each round mutates the records of a seed log (their
// payloads, so that they still check and reach the record parsers) and then,
// sometimes, the log's bytes (so that the line parser sees damage), and
// checks what must hold for any log:
//
// - a line the parser takes is formatted back to exactly its bytes;
// - the folder opens or fails cleanly, and when it opens its messages have
//   UIDs that ascend, none 0, all below the next UID.
//
//   Journal_fuzz [rounds [random-seed]] [--seconds N]
#include "ErrMsg.h"
#include "FolderMessage.h"
#include "ImapFile.h"
#include "ImapFolder.h"
#include "Journal.h"

#include "FuzzMutate.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Log = std::vector<JournalEntry>;

const std::string line1 = "(1 1 0 a (\\Seen) () 120 \"01-Jan-2024 10:00:00 +0100\")";
const std::string line4 = "(4 2 0 a () (\\Flagged) 80 \"02-Jan-2024 10:00:00 +0100\")";

const std::vector<Log> seedLogs = {
    {{'A', "- " + line4}, {'F', "2 2 1:4"}, {'X', "1"}, {'Q', "an unknown kind"}},
    {{'A', "name.821/%3Cid%40host%3E " + line4}, {'P', "4 other.821/x"}, {'D', "other.821/x"}},
    {{'F', "264 264 1,4:7"}, {'X', "4:4294967295"}, {'A', "- (9 3 0 NIL () () 1 \"\")"}},
    {{'A', "- (4294967295 1 0 a () () 0 \"x\")"}, {'F', "0 4294967295 1"}},
};

constexpr std::string_view interesting = "0123456789:,() \\\"-%ABFXPD\r\n\x01\xff";
const fuzz::Limits payloadLimits = {3, 300, ""};
const fuzz::Limits byteLimits = {2, 3000, "", 8};

std::vector<std::string> payloadSeeds()
{
    std::vector<std::string> out;
    for (const Log& log : seedLogs)
        for (const JournalEntry& e : log)
            out.push_back(e.payload);
    return out;
}

void writeFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A folder of UIDs 1 and 3 (an index that includes record 1) and the log.
void layOut(const std::string& dir, const std::string& logText)
{
    for (const char* name : {"_imap.idx", "_imap.old", "_imap.new", "_imaplog.jnl", "_imaplog.old", "_imaplog.new"})
        ::unlink((dir + name).c_str());
    writeFile(dir + "_imap.idx", "1 _imap\r\nNEXTUID : 4\r\nKEYWORDS : 0\r\nSYSTEM : 1\r\n"
                                 "MESSAGES : 2\r\n" +
                                     line1 +
                                     "\r\n"
                                     "(3 2 0 a () () 50 \"01-Jan-2024 11:00:00 +0100\")\r\nEOF : 0\r\n");
    writeFile(dir + "_imaplog.jnl", "1 _imap\r\n" + logText);
    for (const char* name : {"D0000001.822", "D0000003.822", "D0000004.822"})
        writeFile(dir + name, "Subject: x\r\n\r\nbody\r\n");
}

void checkLines(const std::string& text)
{
    std::string payload;
    for (size_t at = 0; at < text.size();) {
        JournalRecord record{};
        size_t used = 0;
        if (Journal_ParseLine(text.data() + at, text.size() - at, &record, &used, &payload) == 1) {
            if (used == 0 || used > text.size() - at ||
                Journal_FormatLine(record.sequence, record.type, payload) != text.substr(at, used))
                fuzz::fail("a parsed line does not format back to its bytes", text.substr(at));
            at += used;
            continue;
        }
        size_t lf = text.find('\n', at);
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }
}

void checkFolder(const std::string& dir, const std::string& logText)
{
    layOut(dir, logText);
    ImapFolder folder;
    ImapFolder_Construct(&folder, dir.c_str(), 1);
    ImapLock_Lock(&folder.lock);
    if (ImapFolder_ReadIndex(&folder) == FOLDER_OK) {
        uint32_t last = 0;
        size_t records = 0;
        ImapFolder_ForEachMessage(&folder, [&](FolderMessage* m) {
            records++;
            if (m->uid == 0 || m->uid <= last)
                fuzz::fail("the folder's UIDs do not ascend", logText);
            if (m->uid >= folder.nextUid && m->uid != 0xffffffffu)
                fuzz::fail("a UID is not below the next UID", logText);
            last = m->uid;
            return true;
        });
        if (folder.messageCount != records)
            fuzz::fail("the message count is wrong", logText);
    }
    ImapLock_Unlock(&folder.lock);
    ImapFolder_Destruct(&folder);
}

} // namespace

int main(int argc, char** argv)
{
    ErrMsg_Init();
    ErrMsg_InitThread();
    ImapFile_SetSyncHook([](int) { return 0; });
    fuzz::TempDirectory temporary("qlmjournalfuzz");
    std::string dir = temporary.path();
    std::vector<std::string> payloads = payloadSeeds();
    fuzz::Run run(argc, argv, 20000);
    while (run.next()) {
        const Log& seed = seedLogs[run.rng() % seedLogs.size()];
        std::string text;
        uint64_t sequence = 2;
        for (const JournalEntry& e : seed) {
            std::string payload =
                run.rng() % 2 != 0 ? fuzz::mutate(e.payload, run.rng, interesting, payloads, payloadLimits) : e.payload;
            text += Journal_FormatLine(sequence++, e.type, payload);
        }
        if (run.rng() % 3 == 0)
            text = fuzz::mutate(text, run.rng, interesting, payloads, byteLimits);
        checkLines(text);
        checkFolder(dir, text);
    }
    return run.report("Journal_fuzz");
}
