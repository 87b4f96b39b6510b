// Seeded mutation fuzzer of the resolver's answer reader: a name server of
// its own on loopback answers each MX, A or CNAME look-up with a seed answer
// (records of every kind, compressed names, long names, pointers into the
// record data) mutated after the question, now and then in the header
// counts too, or anywhere (then the answer is mostly not taken as a reply).
//
// Properties: a look-up gives 1, 0 or -1, and nothing with -1; MX hosts come
// in ascending preference and fit their buffer; addresses are "[a.b.c.d]";
// a canonical name fits its buffer.
//
//   Dns_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "FuzzWorkspace.h"

#include "Dns.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace fakedns;

Msg withPointerName(const Query& q, int type)
{
    // The data name is a label and a pointer to the question's name.
    Msg m = Reply(q, 1);
    Msg data;
    if (type == TYPE_MX)
        data.u16(5);
    data.u8(4).bytes({'m', 'a', 'i', 'l'}).u16(0xC00C);
    return Record(m, type, data.b);
}

const std::vector<std::function<Msg(const Query&)>> answers = {
    [](const Query& q) {
        Msg m = Reply(q, 5);
        Mx(m, 20, "c.example.test");
        Mx(m, 10, "a.example.test");
        A(m, 10, 0, 0, 1);
        Mx(m, 40000, "z.example.test");
        return Mx(m, 10, "b.example.test");
    },
    [](const Query& q) {
        const std::string label(63, 'x');
        Msg m = Reply(q, 1);
        return Mx(m, 5, label + "." + label + "." + label + "." + label);
    },
    [](const Query& q) {
        Msg m = Reply(q, 3);
        A(m, 192, 0, 2, 1);
        A(m, 198, 51, 100, 7);
        return A(m, 10, 1, 2, 3);
    },
    [](const Query& q) {
        Msg m = Reply(q, 2);
        Cname(m, "alias.example.test");
        return A(m, 192, 0, 2, 9);
    },
    [](const Query& q) { return withPointerName(q, q.type == TYPE_A ? TYPE_CNAME : q.type); },
    [](const Query& q) { return Reply(q, 0); },
    [](const Query& q) { return Reply(q, 0, 3); },
    [](const Query& q) {
        Msg m = Reply(q, 1);
        m.b[2] |= 0x02; // truncated
        return Mx(m, 1, "t.example.test");
    },
};

// What the name server does with the answers of this round.
struct Plan {
    size_t answer = 0;
    unsigned mutation = 0;
    int mode = 0; // 0 after the question, 1 and the counts, 2 anywhere
};
std::mutex planLock;
Plan plan;

constexpr std::string_view bytes{"\x00\x01\x04\x05\x0c\x0f\x3f\x40\x80\xc0\xff.a", 13};
const fuzz::Limits limits = {3, 1400, "", 300};

std::vector<Datagram> respond(const Query& q)
{
    Plan p;
    {
        std::lock_guard<std::mutex> guard(planLock);
        p = plan;
    }
    Msg m = answers[p.answer](q);
    std::string text(m.b.begin(), m.b.end());
    std::mt19937 rng(p.mutation);
    static const std::vector<std::string> pieces = {
        std::string("\xc0\x0c", 2), std::string("\xc0\x00", 2), std::string("\x3f", 1),
        std::string("\x00\x0f\x00\x01\x00\x00\x01\x2c\x00\x10", 10), std::string("\x00", 1)};
    size_t keep = p.mode == 2 ? 0 : std::min(text.size(), 12 + q.question().size());
    std::string tail = fuzz::mutate(text.substr(keep), rng, bytes, pieces, limits);
    text = text.substr(0, keep) + tail;
    if (p.mode == 1 && text.size() >= 12)
        for (int at = 4 + 2 * static_cast<int>(rng() % 4), n = 0; n < 2; n++)
            text[at + n] = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 8);
    return {Datagram{Bytes(text.begin(), text.end())}};
}

bool isAddress(const char* text)
{
    unsigned a, b, c, d;
    char end = 0;
    return std::sscanf(text, "[%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 5 && end == ']' && a < 256 && b < 256 &&
           c < 256 && d < 256 && text[std::strlen(text) - 1] == ']';
}

const std::vector<std::string> names = {"example.test", "mailhost", "a.b.c.d.e.example.test", "x..y",
                                        std::string(70, 'l') + ".test"};

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 300);
    fuzz::Workspace workspace;
    workspace.answer(respond);
    while (run.next()) {
        {
            std::lock_guard<std::mutex> guard(planLock);
            plan.answer = run.rng() % answers.size();
            plan.mutation = static_cast<unsigned>(run.rng());
            int m = static_cast<int>(run.rng() % 20);
            plan.mode = m == 0 ? 2 : m < 4 ? 1 : 0;
        }
        // Mostly a name that is asked; now and then one refused before.
        const std::string& name = run.rng() % 8 != 0 ? names[run.rng() % 3] : names[run.rng() % names.size()];
        ErrMsg_Clear();
        Dns_Forget(); // a server that let a query time out is not left out of the next
        switch (run.rng() % 3) {
        case 0: {
            ServerList* list = nullptr;
            int r = Dns_LookupMx(name.c_str(), &list);
            if (r < -1 || r > 1 || (r != 1 && list != nullptr))
                fuzz::fail("an MX result out of its range", name);
            for (ServerList* s = list; s != nullptr; s = s->next)
                if (std::strlen(s->hostName) >= DNS_HOSTSIZE ||
                    (s->next != nullptr && s->next->preference < s->preference))
                    fuzz::fail("an MX list out of order or too long a host", name);
            Dns_FreeServerList(&list);
            break;
        }
        case 1: {
            AddressList* list = nullptr;
            int r = Dns_LookupAddresses(name.c_str(), &list);
            if (r < -1 || r > 1 || (r != 1 && list != nullptr))
                fuzz::fail("an A result out of its range", name);
            for (AddressList* a = list; a != nullptr; a = a->next)
                if (!isAddress(a->address))
                    fuzz::fail("an address that is no literal", a->address);
            Dns_FreeAddressList(&list);
            break;
        }
        default: {
            char output[DNS_NAMESIZE + 16];
            std::memset(output, 'x', sizeof output);
            int r = Dns_LookupCname(name.c_str(), output);
            if (r < -1 || r > 1 || std::memchr(output, '\0', DNS_NAMESIZE) == nullptr || (r != 1 && output[0] != '\0'))
                fuzz::fail("a canonical name out of its range", name);
            break;
        }
        }
    }
    ErrMsg_Clear();
    return run.report("Dns_fuzz");
}
