// The user interface and the clock of the install actions, faked: messages
// and status windows are recorded, questions answered as set, and each wait
// recorded and cut to a few milliseconds.
#pragma once

#include "InstallApp.h"
#include "InstallUi.h"
#include "WizardValues.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class FakeUi : public IInstallUi {
public:
    std::vector<std::string> messages;
    std::vector<std::string> statuses;
    int cancelled = 0;
    int copies = 0;
    bool copyFinishes = true;
    bool partnerLibraryOk = false;
    bool configToolOk = false;
    std::function<void()> onCopy;

    FakeUi() { SetInstallUi(this); }
    ~FakeUi() override { SetInstallUi(nullptr); }

    int MessageBox(const std::string& text, const std::string&, unsigned) override
    {
        messages.push_back(text);
        return 1;
    }
    void ShowStatus(const std::string& caption, const std::string& text) override
    {
        statuses.push_back(caption + "|" + text);
    }
    void CloseStatus() override {}
    void ShowCancelled() override { cancelled++; }
    bool AskPartnerLibrary() override { return partnerLibraryOk; }
    bool AskConfigTool() override { return configToolOk; }
    bool CopyFiles(CInstallApp&) override
    {
        copies++;
        if (onCopy)
            onCopy();
        return copyFinishes;
    }
    bool Said(const std::string& part) const
    {
        for (const std::string& m : messages)
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }
};

class FakeClock : public IInstallClock {
public:
    std::vector<int> sleeps;
    FakeClock() { SetInstallClock(this); }
    ~FakeClock() override { SetInstallClock(nullptr); }
    void Sleep(int ms) override
    {
        sleeps.push_back(ms);
        // Long enough for a real program to get on between polls.
        timespec ts{0, std::min(ms, 50) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    long Total() const
    {
        long t = 0;
        for (int s : sleeps)
            t += s;
        return t;
    }
};

// The wizard sheet with values a test sets.
class FakeSheet : public IWizardSheet {
public:
    WizardValues values;
    const WizardValues& Values() const override { return values; }
};
