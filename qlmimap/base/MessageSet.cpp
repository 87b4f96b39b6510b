/*
 * Builds UID set text piece by piece: a UID that continues a run only moves the run's end, which
 * is written when a gap comes or in UidSet_Finish. That last call is therefore needed for complete
 * text, and it also frees the builder.
 */
#include "MessageSet.h"

#include "Alloc.h"
#include "Str.h"

#include <new>
#include <string>

struct UidSetBuilder {
    std::string text;
    uint32_t last; // 0: none added yet
    bool run;      // last extends a run not yet written
};

void UidSet_Create(UidSetBuilder** builder)
{
    *builder = Alloc_Check(new (std::nothrow) UidSetBuilder{std::string(), 0, false});
    (*builder)->text.reserve(200);
}

void UidSet_Add(UidSetBuilder* builder, uint32_t uid)
{
    char piece[32];
    // Adding 3, 4, 5, 9 writes "3", holds 4 and 5 back, then writes ":5,9", which gives "3:5,9".
    // The UINT32_MAX test keeps last + 1 from wrapping to 0.
    if (builder->last == 0 && builder->text.empty()) {
        std::snprintf(piece, sizeof piece, "%u", uid);
    } else if (builder->last != UINT32_MAX && uid == builder->last + 1) {
        builder->run = true;
        builder->last = uid;
        return;
    } else if (builder->run) {
        std::snprintf(piece, sizeof piece, ":%u,%u", builder->last, uid);
        builder->run = false;
    } else {
        std::snprintf(piece, sizeof piece, ",%u", uid);
    }
    builder->text += piece;
    builder->last = uid;
}

void UidSet_Finish(UidSetBuilder** builder, char** text)
{
    UidSetBuilder* b = *builder;
    if (b->run) {
        char piece[16];
        std::snprintf(piece, sizeof piece, ":%u", b->last);
        b->text += piece;
    }
    *text = Str_Alloc(b->text.c_str());
    delete b;
    *builder = nullptr;
}
