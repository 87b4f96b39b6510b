// The folder list's files: "_folders.idx", its clean or dirty marker, the
// rebuild of the entries from the folder directories' records
// ("_id.dat", FolderRecord.h) and the log of \Recent boundaries
// "_folderlog.jnl".
#include "FolderListFile.h"

#include "FolderListInternal.h"

#include "FolderDir.h"
#include "FolderName.h"
#include "FolderRecord.h"
#include "ImapFile.h"
#include "Log.h"
#include "Store.h"

#include <cstdio>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

using namespace folderlist;

namespace {

// An empty marker file; 0, or -1.
int createEmpty(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ::close(fd);
    return 0;
}

// A relative directory path from the list file: levels that are not
// empty, "." or "..", and do not begin with ".".
bool safeRelative(const std::string& relative)
{
    if (relative.empty() || relative.size() > 1000)
        return false;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        if (end == start || relative[start] == '.')
            return false;
        start = end + 1;
    }
    return true;
}

// Does a directory name stand for the store name of a leaf, with or
// without a "-N" suffix?
bool directoryOfLeaf(const std::string& directory, const std::string& leaf)
{
    std::string store = FolderDir_StoreName(leaf);
    if (strcasecmp(directory.c_str(), store.c_str()) == 0)
        return true;
    if (directory.size() <= store.size() + 1 || strncasecmp(directory.c_str(), store.c_str(), store.size()) != 0 ||
        directory[store.size()] != '-')
        return false;
    uint32_t n = 0;
    return parseNumber(directory.c_str() + store.size() + 1, &n) && n >= 1;
}

} // namespace

void FolderListFile_SetMarker(FolderList* list, const std::string& root, int state)
{
    if (list->marker == state)
        return;
    std::string clean = root + "/_clean.dat", dirty = root + "/_dirty.dat";
    const std::string& from = state == MARKER_DIRTY ? clean : dirty;
    const std::string& to = state == MARKER_DIRTY ? dirty : clean;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ::unlink(from.c_str());
        if (createEmpty(to) != 0) {
            ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_CLEAN_FLAG, clean.c_str(), nullptr);
            if (state == MARKER_DIRTY) {
                ::unlink(clean.c_str());
                ::unlink(dirty.c_str());
            }
        }
    }
    // The marker is on disk before anything it covers changes.
    ImapFile_SyncDirectory((root + "/").c_str());
    list->marker = state;
}

// Reads "_folders.idx": trusting (the entries as they are) or merging into
// the entries of a scan.  0, or -1.
int FolderListFile_Read(FolderList* list, const std::string& root, bool trusting)
{
    ImapFile* file = nullptr;
    int version = 0;
    int r = ImapFile_Open(&file, (root + "/").c_str(), "_folders", "idx", &version, IMAPFILE_MAILBOX_INDEX);
    if (r == 0)
        return 0;
    if (r < 0)
        return -1;
    char line[BUFIO_LINESIZE];
    int length = 0;
    int result = 0;
    std::vector<FolderEntry*> tombstones;
    while ((r = ImapFile_ReadLine(file, line, &length)) == 1) {
        char* parts[6] = {};
        int count = 0, overflow = 0;
        FolderName_SplitEscaped(line, 6, parts, &count, &overflow);
        if (count != 5 || overflow) {
            FolderName_FreeParts(parts, count);
            continue;
        }
        std::string name = parts[1], directory = parts[2];
        uint32_t au = 0, nextUid = 0;
        bool auOk = parseNumber(parts[3], &au) && au >= 1;
        parseNumber(parts[4], &nextUid);
        bool deleted = strcasecmp(parts[0], "D") == 0;
        FolderName_FreeParts(parts, count);
        if (name.size() > FOLDERNAME_MAXLENGTH || name.empty() || (!directory.empty() && !safeRelative(directory))) {
            result = -1;
            break;
        }
        name = canonicalName(name.c_str());
        if (trusting) {
            auto* e = new FolderEntry;
            e->deleted = deleted ? 1 : 0;
            e->fullName = name;
            e->leafName = leafOf(name);
            e->directory = directory;
            e->au = auOk ? au : 0;
            e->nextUid = nextUid;
            insertEntry(list, e);
            continue;
        }
        FolderEntry* live = findLive(list, name);
        if (live != nullptr && auOk && live->au == au)
            live->nextUid = nextUid;
        // A folder of the old list that the directories no longer show
        // (its rename or delete happened after that list was written)
        // still keeps its UIDVALIDITY from being given again.
        bool forgotten = auOk && highestAu(list, name) < au;
        for (const FolderEntry* t : tombstones)
            forgotten = forgotten && !(t->fullName == name && t->au >= au);
        if (directory.empty() || forgotten) {
            auto* e = new FolderEntry;
            e->deleted = 1;
            e->fullName = name;
            e->leafName = leafOf(name);
            e->au = auOk ? au : 1;
            tombstones.push_back(e);
        }
    }
    if (r < 0)
        result = -1;
    ImapFile_CloseRead(&file);
    for (FolderEntry* e : tombstones)
        insertEntry(list, e);
    return result;
}

// Checks the entries of a trusted list file and sets their ru.
bool FolderListFile_CheckRelative(FolderList* list)
{
    bool ok = true;
    forEach(list, [&](FolderEntry* e) {
        if (e->deleted || !ok)
            return;
        if (e->directory.empty()) {
            ok = false;
            return;
        }
        std::string parent = parentOf(e->fullName);
        if (parent.empty()) {
            if (e->au == 0)
                ok = false;
            else
                e->ru = e->au - 1;
            return;
        }
        FolderEntry* p = findLive(list, parent);
        if (p == nullptr || e->au < p->au) {
            ok = false;
            return;
        }
        e->ru = e->au - p->au;
    });
    return ok;
}

void FolderListFile_Scan(FolderList* list, const std::string& root, const std::string& relative,
                         const std::string& parentName, bool parentDeleted, uint32_t parentAu, int depth)
{
    if (depth > FOLDERNAME_MAXLEVELS)
        return;
    std::string here = relative.empty() ? root : root + "/" + relative;
    std::vector<std::string> names;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    while (Store_ScanDirectories(here.c_str(), STORE_SCAN_SUFFIX, nullptr, name, &cursor) == 1)
        names.push_back(name);
    for (const std::string& d : names) {
        std::string rel = relative.empty() ? d : relative + "/" + d;
        std::string path = folderPath(root, rel);
        std::string leaf, renameTo;
        uint32_t ru = 0, renameRu = 0;
        int deleted = 0;
        if (FolderRecord_Read(path, &leaf, &ru, &deleted, &renameTo, &renameRu) < 0)
            continue;
        if (parentDeleted)
            deleted = 1;
        if (!renameTo.empty()) {
            // A rename was under way: the directory's place says whether it
            // had moved.
            std::string newParent = parentOf(renameTo), newLeaf = leafOf(renameTo);
            if (strcasecmp(newParent.c_str(), parentName.c_str()) == 0 && directoryOfLeaf(d, newLeaf)) {
                leaf = newLeaf;
                ru = renameRu;
            }
            FolderRecord_Write(path, leaf, ru, deleted, std::string(), 0);
        }
        std::string full = canonicalName((parentName.empty() ? leaf : parentName + "/" + leaf).c_str());
        if (!deleted && findLive(list, full) != nullptr)
            continue;
        auto* e = new FolderEntry;
        e->deleted = deleted;
        e->fullName = full;
        e->leafName = leaf;
        e->directory = rel;
        e->ru = ru;
        e->au = ru + parentAu;
        insertEntry(list, e);
        FolderListFile_Scan(list, root, rel, full, deleted != 0, e->au, depth + 1);
    }
}

// Writes "_folders.idx" when it is out of date, then the clean marker.
int FolderListFile_Write(FolderList* list, const std::string& root)
{
    if (list->marker == MARKER_CLEAN && !list->changed)
        return 0;
    ImapFile* file = nullptr;
    ImapFile_CreateReplacement(&file, (root + "/").c_str(), "_folders", "idx", 1, IMAPFILE_MAILBOX_INDEX);
    if (file == nullptr)
        return -1;
    bool ok = true;
    forEach(list, [&](FolderEntry* e) {
        if (!ok)
            return;
        std::string au = std::to_string(e->au), next = std::to_string(e->nextUid);
        const char* parts[5] = {e->deleted ? "D" : "N", e->fullName.c_str(), e->directory.c_str(), au.c_str(),
                                next.c_str()};
        std::string line;
        FolderName_JoinEscaped(parts, 5, &line);
        ok = ImapFile_WriteLine(file, line.c_str()) == 0;
    });
    if (!ok)
        file->failed = 1;
    if (ImapFile_Close(&file) != 1)
        return -1;
    FolderListFile_SetMarker(list, root, MARKER_CLEAN);
    list->changed = 0;
    // The file holds every boundary now.
    if (list->logPresent && Journal_Remove(&list->journal) == 0)
        list->logPresent = 0;
    return 0;
}

// The boundary log's records applied to the entries (the higher value wins).
void FolderListFile_ReadBoundaries(FolderList* list, const std::string& root)
{
    Journal_Init(&list->journal, (root + "/").c_str(), "_folderlog");
    JournalReadInfo info;
    int r = Journal_Read(
        &list->journal,
        [&](const JournalRecord& record) {
            unsigned long au = 0, next = 0;
            int used = 0;
            std::string name;
            if (record.type != 'B' || std::sscanf(record.payload, "%lu %lu %n", &au, &next, &used) < 2 || used == 0 ||
                !Journal_Decode(record.payload + used, &name))
                return;
            FolderEntry* e = findLive(list, canonicalName(name.c_str()));
            if (e != nullptr && e->au == au && next > e->nextUid && next <= 0xffffffffUL)
                e->nextUid = static_cast<uint32_t>(next);
        },
        &info);
    list->logPresent = r > 0;
    if (r < 0)
        Log_PostError();
}

// A read-write SELECT moved an entry's boundary: its record is on disk
// (or, when the log can't take it, the list file is to be rewritten).
void FolderListFile_LogBoundary(FolderList* list, FolderEntry* e)
{
    std::string payload = std::to_string(e->au) + " " + std::to_string(e->nextUid) + " " + Journal_Encode(e->fullName);
    JournalEntry record{'B', payload};
    long long end = 0;
    if (Journal_Append(&list->journal, &record, 1, &end) == 0 && Journal_Sync(&list->journal, end) == 0) {
        list->logPresent = 1;
        if (list->journal.size > 65536)
            list->changed = 1;
        return;
    }
    list->changed = 1;
}
