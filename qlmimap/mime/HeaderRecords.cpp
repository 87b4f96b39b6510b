// Construction and deletion of header values, body parts and parameters.
#include "HeaderParser.h"

#include "Alloc.h"

#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

namespace {

// The copy comes from Mem_Alloc and must go back through Mem_Free, as freeText does, not through
// delete. The size counts the terminator: "name" takes 5 bytes.
char* copyText(const char* text)
{
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(Mem_Alloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

void freeText(char** text)
{
    Mem_Free(*text);
    *text = nullptr;
}

// Frees chains of values and trees of parts together: each record's links
// go onto the work lists before the record itself is freed.
void freeAll(HeaderValue* value, BodyPart* part)
{
    // Records waiting to be freed. The lists stand in for recursion, so deeply nested messages
    // cannot exhaust the call stack. Each record must be reachable by one link only, or it would
    // be freed twice; a part's parent pointer is therefore not followed.
    std::vector<HeaderValue*> values;
    std::vector<BodyPart*> parts;
    if (value != nullptr)
        values.push_back(value);
    if (part != nullptr)
        parts.push_back(part);
    while (!values.empty() || !parts.empty()) {
        if (!values.empty()) {
            HeaderValue* v = values.back();
            values.pop_back();
            if (v->next != nullptr)
                values.push_back(v->next);
            if (v->part != nullptr)
                parts.push_back(v->part);
            AddressEntry_Delete(&v->addresses);
            MailboxAddress_Delete(&v->mailboxes);
            delete v;
            continue;
        }
        BodyPart* p = parts.back();
        parts.pop_back();
        if (p->nextSibling != nullptr)
            parts.push_back(p->nextSibling);
        if (p->firstChild != nullptr)
            parts.push_back(p->firstChild);
        // An embedded message leads back to the value list: its header chain is freed there, and
        // that chain's content record puts the embedded part tree on the part list.
        if (p->embedded != nullptr)
            values.push_back(p->embedded);
        freeText(&p->description);
        freeText(&p->id);
        freeText(&p->md5);
        BodyParameter_Delete(&p->parameters);
        BodyParameter_Delete(&p->dispositionParameters);
        BodyParameter_Delete(&p->languages);
        delete p;
    }
}

} // namespace

HeaderValue* HeaderValue_Construct(int kind)
{
    // The empty braces zero the whole record, so links start null, the text empty and the zone 0.
    HeaderValue* v = Alloc_Check(new (std::nothrow) HeaderValue{});
    v->kind = kind;
    // Zero is a valid second, minute or hour, so -1 marks what the field did not give.
    v->date.tm_sec = v->date.tm_min = v->date.tm_hour = -1;
    v->date.tm_mday = v->date.tm_mon = v->date.tm_year = -1;
    v->date.tm_wday = 0;
    return v;
}

// To delete one value alone, unlink it and clear its next first.
void HeaderValue_Delete(HeaderValue** value)
{
    freeAll(*value, nullptr);
    *value = nullptr;
}

BodyPart* BodyPart_Construct(long long headerOffset)
{
    BodyPart* p = Alloc_Check(new (std::nothrow) BodyPart{});
    p->mediaType = MEDIA_TEXT;
    std::strcpy(p->subtype, "PLAIN");
    p->encoding = ENCODING_7BIT;
    p->disposition = DISPOSITION_NONE;
    p->headerOffset = headerOffset;
    // Offset 0 is a real position in a file, so -1 stands for no embedded message.
    p->bodyOffset = -1;
    return p;
}

void BodyPart_Delete(BodyPart** part)
{
    freeAll(nullptr, *part);
    *part = nullptr;
}

BodyParameter* BodyParameter_Construct()
{
    return Alloc_Check(new (std::nothrow) BodyParameter{});
}

void BodyParameter_SetName(BodyParameter* parameter, const char* name)
{
    // The old text is freed before the new one is copied, so name must not point into it.
    freeText(&parameter->name);
    parameter->name = copyText(name);
}

void BodyParameter_SetValue(BodyParameter* parameter, const char* value)
{
    freeText(&parameter->value);
    parameter->value = copyText(value);
}

void BodyParameter_Append(BodyParameter** list, BodyParameter* parameter)
{
    // Stepping through the links themselves lets an empty list need no special case.
    while (*list != nullptr)
        list = &(*list)->next;
    *list = parameter;
}

void BodyParameter_Delete(BodyParameter** parameter)
{
    BodyParameter* p = *parameter;
    while (p != nullptr) {
        BodyParameter* next = p->next;
        freeText(&p->name);
        freeText(&p->value);
        delete p;
        p = next;
    }
    *parameter = nullptr;
}

const char* BodyParameter_Find(const BodyParameter* list, const char* name)
{
    // A match without a value gives "", so null means only that the name is absent. The result
    // still belongs to the parameter.
    for (; list != nullptr; list = list->next)
        if (list->name != nullptr && strcasecmp(list->name, name) == 0)
            return list->value != nullptr ? list->value : "";
    return nullptr;
}

BodyPart* HeaderValue_ContentPart(HeaderValue* chain)
{
    for (; chain != nullptr; chain = chain->next)
        if (chain->part != nullptr)
            return chain->part;
    return nullptr;
}
