/*
 * Keeps an error stack for each thread, so posting needs no lock. A thread has to set up its stack
 * first; until then posts are dropped and queries find nothing. Parameters attach to the newest
 * message, so the order of posts matters. SysErr and RtlErr reduce the stack to one message that
 * carries the error's text as a parameter, and callers may then add more parameters to it.
 */
#include "ErrMsg.h"

#include "SysText.h"
#include "Vm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct ErrParameter {
    std::string name;
    std::string value;
};

struct ErrMessage {
    std::string text;
    std::vector<ErrParameter> parameters;
};

// Contexts outlive the messages: clearing and printing remove the messages and leave the contexts
// in place.
struct ErrMsgStack {
    std::vector<ErrParameter> contexts; // ascending by name, ignoring case
    std::vector<ErrMessage> messages;   // oldest first; back() is newest
};

// This flag is shared by the process while the stack belongs to a thread, so a further thread gets
// its stack from ErrMsg_InitThread, not from ErrMsg_Init.
bool initialised = false;
thread_local ErrMsgStack* threadStack = nullptr;

// Sets, removes or inserts name in a sorted list (the rule shared by
// contexts and parameters).
void setNamed(std::vector<ErrParameter>& list, const char* name, const char* value)
{
    if (name == nullptr)
        name = "";
    bool empty = value == nullptr || value[0] == '\0';
    for (auto it = list.begin(); it != list.end(); ++it) {
        int cmp = strcasecmp(it->name.c_str(), name);
        if (cmp == 0) {
            if (empty)
                list.erase(it);
            else
                it->value = value;
            return;
        }
        // In a sorted list the first larger name proves that this one is absent and marks its
        // place: "b" goes in before "c" in a list of "a" and "c".
        if (cmp > 0) {
            list.insert(it, ErrParameter{name, empty ? "" : value});
            return;
        }
    }
    list.push_back(ErrParameter{name, empty ? "" : value});
}

} // namespace

void ErrMsg_Init()
{
    if (initialised)
        return;
    initialised = true;
    ErrMsg_InitThread();
}

void ErrMsg_InitThread()
{
    if (threadStack == nullptr)
        threadStack = new ErrMsgStack;
}

// Posts made by this thread afterwards are dropped until ErrMsg_InitThread runs again.
void ErrMsg_ExitThread()
{
    delete threadStack;
    threadStack = nullptr;
}

void ErrMsg_PostContext(const char* name, const char* value)
{
    if (threadStack != nullptr)
        setNamed(threadStack->contexts, name, value);
}

void ErrMsg_PostMessage(const char* text)
{
    if (threadStack != nullptr)
        threadStack->messages.push_back(ErrMessage{text != nullptr ? text : "", {}});
}

void ErrMsg_PostParameter(const char* name, const char* value)
{
    if (threadStack == nullptr || threadStack->messages.empty())
        return;
    setNamed(threadStack->messages.back().parameters, name, value);
}

// Copies from the second newest message to the newest: its text when fromName is null, otherwise
// the value of its parameter of that name.
void ErrMsg_CopyParameter(const char* name, const char* fromName)
{
    if (threadStack == nullptr || threadStack->messages.empty())
        return;
    auto& messages = threadStack->messages;
    auto& params = messages.back().parameters;
    for (size_t i = 0; i < params.size();) {
        if (strcasecmp(params[i].name.c_str(), name) == 0)
            params.erase(params.begin() + static_cast<long>(i));
        else
            i++;
    }
    // The old parameter is already gone here, so without an older message the newest ends up with
    // no parameter of this name.
    if (messages.size() < 2)
        return;
    const ErrMessage& older = messages[messages.size() - 2];
    if (fromName == nullptr) {
        // Inserted at the front, so it is listed before the message's other parameters.
        params.insert(params.begin(), ErrParameter{name, older.text});
        return;
    }
    for (const ErrParameter& p : older.parameters) {
        if (strcasecmp(p.name.c_str(), fromName) == 0) {
            params.insert(params.begin(), ErrParameter{name, p.value});
            return;
        }
    }
}

void ErrMsg_Truncate()
{
    if (threadStack == nullptr || threadStack->messages.size() < 2)
        return;
    auto& messages = threadStack->messages;
    messages.erase(messages.begin(), messages.end() - 1);
}

void ErrMsg_Clear()
{
    if (threadStack != nullptr)
        threadStack->messages.clear();
}

// Reports the contexts, then the messages from newest to oldest, each text under the name "Error".
// The stack is kept and the callback's result is ignored. The callback must not post to this
// thread's stack, as that would change the lists being walked.
void ErrMsg_Write(ErrMsgWriteFn callback, void* argument)
{
    if (threadStack == nullptr)
        return;
    for (const ErrParameter& c : threadStack->contexts)
        callback(argument, c.name.c_str(), c.value.c_str());
    auto& messages = threadStack->messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        callback(argument, "Error", it->text.c_str());
        for (const ErrParameter& p : it->parameters)
            callback(argument, p.name.c_str(), p.value.c_str());
    }
}

void ErrMsg_Print()
{
    if (threadStack == nullptr)
        return;
    const std::string equals(80, '='), dashes(80, '-');
    std::string text = equals + "\n";
    for (const ErrParameter& c : threadStack->contexts)
        text += c.name + ": " + c.value + "\n";
    if (!threadStack->contexts.empty())
        text += dashes + "\n";
    auto& messages = threadStack->messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it != messages.rbegin())
            text += dashes + "\n";
        text += it->text + "\n";
        for (const ErrParameter& p : it->parameters)
            text += p.name + ": " + p.value + "\n";
    }
    text += equals + "\n";
    // The cut falls at the end, so the contexts and newest messages are the ones kept.
    if (text.size() > 65536)
        text.resize(65536);
    messages.clear();
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

namespace {

// The error text is posted only to be copied: it lies just below the new message, becomes its
// "Failure text", and is then dropped with everything older. A stack of three messages thus ends
// with one.
void postFailure(const char* service, const char* text, const char* errorText)
{
    ErrMsg_PostMessage(errorText);
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Failed service", service);
    ErrMsg_CopyParameter("Failure text", nullptr);
    ErrMsg_Truncate();
}

} // namespace

void SysErr(const char* service, const char* text)
{
    // errno is saved before any other call can change it.
    int code = errno;
    errno = 0;
    char buf[512];
    postFailure(service, text, SysText_System(code, buf, sizeof buf));
}

void RtlErr(const char* service, const char* text)
{
    int code = errno;
    errno = 0;
    char buf[512];
    postFailure(service, text, SysText_Runtime(code, buf, sizeof buf));
}

// The path is added after SysErr because it must attach to the message SysErr creates. The fixed
// -1 lets a caller return this call's result directly.
int SysErrFile(const char* service, const char* text, const char* path)
{
    SysErr(service, text);
    ErrMsg_PostParameter("Filename", path);
    return -1;
}

int RtlErrFile(const char* service, const char* text, const char* path)
{
    RtlErr(service, text);
    ErrMsg_PostParameter("Filename", path);
    return -1;
}

int ErrMsg_Count()
{
    return threadStack == nullptr ? 0 : static_cast<int>(threadStack->messages.size());
}

const char* ErrMsg_Text(int i)
{
    if (threadStack == nullptr || i < 0 || i >= ErrMsg_Count())
        return nullptr;
    // Index 0 is the newest, at the back of the list: with three messages, i = 0 reads element 2.
    // The pointer holds only until the stack changes.
    return threadStack->messages[threadStack->messages.size() - 1 - static_cast<size_t>(i)].text.c_str();
}

const char* ErrMsg_Parameter(int i, const char* name)
{
    // ErrMsg_Text also does the checks for a missing stack and an index out of range, which the
    // access below relies on.
    if (ErrMsg_Text(i) == nullptr)
        return nullptr;
    const ErrMessage& m = threadStack->messages[threadStack->messages.size() - 1 - static_cast<size_t>(i)];
    for (const ErrParameter& p : m.parameters)
        if (strcasecmp(p.name.c_str(), name) == 0)
            return p.value.c_str();
    return nullptr;
}
