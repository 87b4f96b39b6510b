/*
 * Sends bracketed text commands to the Program Manager. CDdeClient holds the conversation and
 * registers itself as the process's current client; CProgman builds on it, checking the arguments
 * first, then connecting if needed, then formatting and executing the command. A refused argument
 * therefore never starts the Program Manager.
 */
#include "ProgmanClient.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
std::atomic<CDdeClient*> g_client{nullptr};
std::atomic<unsigned> g_instances{0};

bool hasLineEnd(const std::string& s)
{
    // Any control character except tab counts, including a NUL, which would cut the command short.
    // Unsigned, so that UTF-8 bytes are not taken for negative values below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t')
            return true;
    return false;
}
} // namespace

CDdeClient* CDdeClient::Current()
{
    return g_client.load();
}

CDdeClient::~CDdeClient()
{
    Disconnect();
    Uninitialize();
}

bool CDdeClient::Initialize()
{
    if (m_initialized)
        return true;
    // The client initialised last becomes the current one. Instance numbers are counted up before
    // use, leaving 0 for "not initialised".
    g_client = this;
    m_instance = ++g_instances;
    m_initialized = true;
    return true;
}

void CDdeClient::Uninitialize()
{
    if (!m_initialized)
        return;
    // Clears the pointer only if it still names this client, so a client initialised later stays
    // current. The exchange overwrites its first argument on failure, hence the local copy.
    CDdeClient* self = this;
    g_client.compare_exchange_strong(self, nullptr);
    m_instance = 0;
    m_initialized = false;
}

bool CDdeClient::Connect(const std::string& service, const std::string& topic)
{
    if (!Initialize())
        return false;
    if (service != "PROGMAN" || topic != "PROGMAN" || Progman_IsRunning() != 1)
        return false;
    m_conversation = std::make_unique<ProgmanConversation>();
    return true;
}

bool CDdeClient::Disconnect()
{
    bool had = m_conversation != nullptr;
    m_conversation.reset();
    return had;
}

bool CDdeClient::Execute(const char* command, size_t length)
{
    // The length counts the terminating zero, so the longest text is 511 characters.
    if (m_conversation == nullptr || length == 0 || length > DDE_COMMAND_SIZE)
        return false;
    return m_conversation->Execute(command) == 1;
}

bool CDdeClient::ExecuteFormatted(const char* format, ...)
{
    char buf[DDE_COMMAND_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // A command that does not fit is not sent, not cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return false;
    return Execute(buf, static_cast<size_t>(n) + 1);
}

CProgman::~CProgman()
{
    if (m_connected)
        Disconnect();
    Uninitialize();
}

bool CProgman::StartProgman()
{
    return Progman_Start() == 0;
}

// Tries to connect at most twice, with one start in between. The result of the start is not looked
// at, because the second Connect decides.
bool CProgman::EnsureConnected(bool startAllowed)
{
    bool started = false;
    while (!m_connected) {
        if (Connect("PROGMAN", "PROGMAN")) {
            m_connected = true;
            break;
        }
        if (!startAllowed || started)
            return false;
        StartProgman();
        started = true;
    }
    return true;
}

// For arguments sent without added quotes: "a,b" in quotes passes, while a bare a,b or a single
// unclosed quote fails.
bool CProgman::ReadsBack(const std::string& arg)
{
    if (hasLineEnd(arg))
        return false;
    bool quoted = false;
    for (char c : arg) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == ',' || c == '(' || c == ')' || c == '[' || c == ']'))
            return false;
    }
    return !quoted;
}

bool CProgman::IsQuotable(const std::string& text)
{
    return text.find('"') == std::string::npos && !hasLineEnd(text);
}

bool CProgman::CreateGroup(const std::string& group)
{
    if (!ReadsBack(group) || !EnsureConnected(true))
        return false;
    // Sent as it is: the name is not a format.
    std::string command = "[CreateGroup(" + group + ")][ShowGroup(" + group + ", 6)]";
    // The fixed text is 31 characters and the name appears twice, so a name of up to 240 bytes
    // fits: 31 + 480 + 1 = 512.
    if (command.size() + 1 > DDE_COMMAND_SIZE)
        return false;
    return Execute(command.c_str(), command.size() + 1);
}

bool CProgman::AddItem(const std::string& commandLine, const std::string& itemName, const char* iconPath, int iconIndex,
                       int x, int y, const char* defaultDir, int hotKey, bool minimize)
{
    std::string icon = iconPath != nullptr ? iconPath : commandLine;
    std::string dir = defaultDir != nullptr ? defaultDir : "";
    // The item name is sent between quotes and may hold commas; the other texts are sent bare and
    // must read back by themselves.
    if (!ReadsBack(commandLine) || !IsQuotable(itemName) || !ReadsBack(icon) || !ReadsBack(dir))
        return false;
    if (!EnsureConnected(true))
        return false;
    // A hot key of -1 is sent as an empty field.
    std::string hot = hotKey == -1 ? std::string() : std::to_string(hotKey);
    return ExecuteFormatted("[AddItem (%s,\"%s\",%s,%d,%d,%d,%s,%s,%d)]", commandLine.c_str(), itemName.c_str(),
                            icon.c_str(), iconIndex, x, y, dir.c_str(), hot.c_str(), minimize ? 1 : 0);
}

bool CProgman::ReplaceItem(const std::string& itemName)
{
    if (!ReadsBack(itemName) || !EnsureConnected(true))
        return false;
    return ExecuteFormatted("[ReplaceItem (%s)]", itemName.c_str());
}
