// Program groups and items, through the Program Manager's execute
// interface: a small conversation client and the three commands the
// installer sends.
#pragma once

#include "Progman.h"

#include <memory>
#include <string>

// The command buffer: longer commands are not sent.
enum { DDE_COMMAND_SIZE = 512 };

class CDdeClient {
public:
    CDdeClient() = default;
    virtual ~CDdeClient();
    CDdeClient(const CDdeClient&) = delete;
    CDdeClient& operator=(const CDdeClient&) = delete;

    bool Initialize();
    void Uninitialize();
    bool Connect(const std::string& service, const std::string& topic);
    bool Disconnect();
    // The text with its length including the terminating zero.
    virtual bool Execute(const char* command, size_t length);
    bool ExecuteFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool IsConnectedConversation() const { return m_conversation != nullptr; }

    // The process's client while one is initialised.
    static CDdeClient* Current();

protected:
    bool m_initialized = false;
    unsigned m_instance = 0;
    std::unique_ptr<ProgmanConversation> m_conversation;
};

class CProgman : public CDdeClient {
public:
    ~CProgman() override;

    bool EnsureConnected(bool startAllowed);
    bool CreateGroup(const std::string& group);
    bool AddItem(const std::string& commandLine, const std::string& itemName, const char* iconPath, int iconIndex,
                 int x, int y, const char* defaultDir, int hotKey, bool minimize);
    bool ReplaceItem(const std::string& itemName);

    // Whether an argument reads back as sent: quotes balanced, and no ",",
    // "(", ")", "[" or "]" outside them.
    static bool ReadsBack(const std::string& arg);
    // Whether a text may go between quotes: no quote in it, no line end.
    static bool IsQuotable(const std::string& text);

protected:
    // Starts the Program Manager; true when it was started.
    virtual bool StartProgman();
    bool m_connected = false;
};
