// The parts of the install wizard that its files share (Wizard.h is the
// interface): the wizard's state and the small helpers of the pages.
//   Wizard.cpp         the sheet, the base page and the page flow, the host
//                      facts and the helpers of the pages
//   WizardChecks.cpp   welcome, licence and the requirement checks
//   WizardNetwork.cpp  the naming and mail network pages
//   WizardFolders.cpp  the destination folders and the summaries
// Only these files include it.
#pragma once

#include "Wizard.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace wizard {

// Defined in Wizard.cpp, cleared by ResetWizardState.
extern bool g_licenseShown;
extern std::unique_ptr<CStopApplicationsDlg> g_stopApplications;

inline std::string withSlash(std::string s)
{
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

// The common part of the edit filters: the text is checked as typed.
inline bool filterEdit(CWnd& window, int id, std::string* lastAccepted,
                       const std::function<bool(const std::string&)>& accept)
{
    CControl* c = window.Ctl(id);
    if (c == nullptr)
        return true;
    if (accept(c->text)) {
        *lastAccepted = c->text;
        return true;
    }
    size_t caret = c->caret;
    c->text = *lastAccepted;
    c->caret = std::min(caret > 0 ? caret - 1 : 0, c->text.size());
    return false;
}

// Text typed into the names that reach the directory scripts.
inline bool withoutQuote(const std::string& text)
{
    return text.find('"') == std::string::npos;
}

} // namespace wizard
