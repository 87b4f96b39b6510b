/*
 * Checks counted file reading and writing with its running checksum, and the way exceptions become
 * resource texts and a dialog report. The file tests work on real files under a TempRoot and
 * compare counts, checksums and contents after each step. The exception tests go through
 * process-wide state, the resource table and the registered message dialog, so both clear the
 * table before filling it. The report test also takes its local dialog out again at its end.
 */
#include "Exceptions.h"
#include "InstallApp.h"
#include "Resources.h"
#include "SetupFile.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

class CountingFile : public CSetupFile {
public:
    std::vector<uint64_t> blocks;
    int ends = 0;
    // Stores the running total at the moment of the call, so a test sees where in the stream the
    // hook fires and not just how often.
    void OnBlock() override { blocks.push_back(Count(0)); }
    bool OnEnd() override
    {
        ends++;
        return true;
    }
};

class RecordingDialog : public IMessageDialog {
public:
    ExceptionReport last;
    int answer = IDOK;
    int Show(const ExceptionReport& r) override
    {
        last = r;
        return answer;
    }
};

} // namespace

TEST(SetupFile, MemberChecksum)
{
    EXPECT_EQ(MemberChecksum(0, "abc", 3), 0x3E105F31u);
    EXPECT_EQ(MemberChecksum(0, "", 0), 0u);
    // Running over pieces gives the same register as over the whole.
    EXPECT_EQ(MemberChecksum(MemberChecksum(0, "ab", 2), "c", 1), 0x3E105F31u);
}

TEST(SetupFile, CountedReadingInBlocks)
{
    TempRoot root;
    std::string data(10000, '\0');
    // 31 is odd, so the bytes run through all 256 values before they repeat, zero and values above
    // 127 included.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 31 + 7);
    WriteFile(root.file("data"), data);

    CountingFile f;
    f.SetBlockSize(4096);
    f.OpenRead(root.file("data"));
    std::string buf(10000, '\0');
    EXPECT_EQ(f.Read(buf.data(), buf.size()), 10000u);
    EXPECT_EQ(buf, data);
    // 10000 bytes hold two full blocks of 4096; the remaining 1808 do not fill a third, so there
    // is no call for them.
    EXPECT_EQ(f.blocks, (std::vector<uint64_t>{4096, 8192}));
    EXPECT_EQ(f.Checksum(), MemberChecksum(0, data.data(), data.size()));
    EXPECT_EQ(f.Count(0), 10000u);
    // Reading exactly up to the last byte does not count as reaching the end.
    EXPECT_EQ(f.ends, 0);

    // A short read at the end asks OnEnd and ends with what came.
    EXPECT_EQ(f.Read(buf.data(), 10), 0u);
    EXPECT_EQ(f.ends, 1);
    char b8[8];
    // Where Read returns the shorter count, ReadExact throws.
    EXPECT_THROW(f.ReadExact(b8, sizeof b8), CFileException);

    // Writing counts and sums the same way.
    CSetupFile out;
    out.OpenCreate(root.file("out"));
    out.Write(data.data(), data.size());
    out.Close();
    // The count and the checksum can still be read after Close.
    EXPECT_EQ(out.Count(1), 10000u);
    EXPECT_EQ(out.Checksum(), f.Checksum());
    EXPECT_EQ(ReadFile(root.file("out")), data);
}

TEST(SetupFile, OpenFailuresAndExclusiveCreation)
{
    TempRoot root;
    CSetupFile f;
    try {
        f.OpenRead(root.file("missing"));
        FAIL();
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, fileNotFound);
    }
    WriteFile(root.file("there"), "x");
    // Exclusive creation must refuse a link to an existing file as well as the file itself. The
    // content check after the loop shows that neither attempt emptied the target.
    ASSERT_EQ(symlink(root.file("there").c_str(), root.file("link").c_str()), 0);
    for (const char* name : {"there", "link"}) {
        CSetupFile g;
        EXPECT_THROW(g.OpenCreate(root.file(name), true), CFileException) << name;
    }
    EXPECT_EQ(ReadFile(root.file("there")), "x");
}

TEST(Exceptions, MessagesByClassAndCause)
{
    AfxResources().Clear();
    // Some ids expected below, such as 24611 and 27648, get no text here: the choice of an id does
    // not depend on its text being loaded.
    for (int id : {24576, 24580, 24581, 24590, 24596, 24597, 27656, 27657, 10, 13, 27658, 27659, 27662})
        AfxResources().Set(id, "text " + std::to_string(id));
    struct Case {
        std::unique_ptr<CXException> e;
        int explanation, detail;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CXFileException>(5), 24596, 24597});
    cases.push_back({std::make_unique<CXFileException>(0), 24580, 24581});
    cases.push_back({std::make_unique<CXFileException>(14), 24611, 24581});
    cases.push_back({std::make_unique<CXFileException>(6), 24598, 24581});
    cases.push_back({std::make_unique<CMultiFileException>(5), 27656, 27657});
    cases.push_back({std::make_unique<CMultiFileException>(1), 27648, 27649});
    // A cause outside the table: what is missing comes from the base class.
    cases.push_back({std::make_unique<CMultiFileException>(9), 24576, 24577});
    cases.push_back({std::make_unique<CXMemoryException>(), 24578, 24579});
    cases.push_back({std::make_unique<CXUserException>(), 24586, 24587});
    cases.push_back({std::make_unique<CInstallProfileException>(1), 10, 13});
    cases.push_back({std::make_unique<CZLibException>(4), 27662, 27659});
    cases.push_back({std::make_unique<CZLibException>(2), 27660, 27659});
    for (const Case& c : cases) {
        // LoadMessage fills one shared message, so it has to be checked before the next case
        // overwrites it.
        c.e->LoadMessage();
        const ExceptionMessage& m = CurrentExceptionMessage();
        EXPECT_EQ(m.explanationId, c.explanation) << c.e->GetRuntimeClassName() << c.e->m_cause;
        EXPECT_EQ(m.detailId, c.detail) << c.e->GetRuntimeClassName() << c.e->m_cause;
        EXPECT_EQ(m.helpId, 0);
    }
    // The temporary exception is gone after this statement, but the message it loaded stays
    // readable.
    CXFileException(5).LoadMessage();
    EXPECT_EQ(CurrentExceptionMessage().explanation, "text 24596");
}

TEST(Exceptions, ConversionAndTheReport)
{
    struct Case {
        std::unique_ptr<CException> e;
        const char* className;
        int cause;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CFileException>(5, 13), "CXFileException", 5});
    cases.push_back({std::make_unique<CMemoryException>(), "CXMemoryException", 0});
    cases.push_back({std::make_unique<CArchiveException>(3), "CXArchiveException", 3});
    cases.push_back({std::make_unique<CNotSupportedException>(), "CXNotSupportedException", 0});
    cases.push_back({std::make_unique<CResourceException>(), "CXResourceException", 0});
    cases.push_back({std::make_unique<CUserException>(), "CXUserException", 0});
    // A plain CException arrives with cause 1, while the other classes built without a cause
    // arrive with 0.
    cases.push_back({std::make_unique<CException>(), "CXException", 1});
    cases.push_back({std::make_unique<CMultiFileException>(4), "CMultiFileException", 4});
    for (const Case& c : cases) {
        auto x = ToInstallerException(*c.e);
        EXPECT_STREQ(x->GetRuntimeClassName(), c.className);
        EXPECT_EQ(x->m_cause, c.cause) << c.className;
    }

    AfxResources().Clear();
    AfxResources().Set(9, "Cannot install %s.");
    AfxResources().Set(24596, "Access denied.");
    RecordingDialog dialog;
    SetMessageDialog(&dialog);
    // The code line joins the error number 9 and the cause 5 of fileAccessDenied, and names the
    // class after conversion, not the one passed in.
    EXPECT_EQ(ReportException(9, CFileException(fileAccessDenied, 13), "core"), IDOK);
    EXPECT_EQ(dialog.last.CodeLine(), "9.5 (CXFileException)");
    EXPECT_EQ(dialog.last.message, "Cannot install core.");
    EXPECT_EQ(dialog.last.explanation, "Access denied.");
    EXPECT_FALSE(dialog.last.twoButtons);
    EXPECT_EQ(dialog.last.icon, MB_ICONEXCLAMATION_ID);
    dialog.answer = IDCANCEL;
    EXPECT_FALSE(AskAboutException(9, CMultiFileException(5), "core"));
    EXPECT_TRUE(dialog.last.twoButtons);
    EXPECT_EQ(dialog.last.CodeLine(), "9.5 (CMultiFileException)");
    // The dialog is a local object, so it must be unregistered before it goes out of scope.
    SetMessageDialog(nullptr);
}
