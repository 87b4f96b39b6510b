#include "Test.h"

#include "Vm.h"

#include <string>

struct TestStep {
    TestStep* parent;
    BufIo* output; // null: a silent report
    int depth;     // indentation levels of the lines inside the step
    int result;    // 0 none yet, 1 passed, below 0 failed
};

namespace {

// One report line: four blanks a level, the text, CR LF, flushed at once so
// that a report read while the tests run is never behind.
void writeLine(BufIo* output, int depth, const char* text)
{
    if (output == nullptr || text == nullptr)
        return;
    std::string line(static_cast<size_t>(depth) * 4, ' ');
    line += text;
    BufIo_WriteLine(&output, line.c_str());
    BufIo_Flush(&output);
}

} // namespace

int Test_Begin(TestStep* parent, BufIo** output, const char* title, TestStep** step)
{
    TestStep* s = static_cast<TestStep*>(Vm_Alloc(sizeof(TestStep)));
    s->parent = parent;
    s->output = output != nullptr ? *output : nullptr;
    if (s->output == nullptr && parent != nullptr)
        s->output = parent->output;
    int depth = parent != nullptr ? parent->depth : 0;
    writeLine(s->output, depth, title);
    s->depth = depth + 1;
    s->result = 0;
    *step = s;
    return 1;
}

void Test_Comment(TestStep* step, const char* text)
{
    if (step != nullptr)
        writeLine(step->output, step->depth, text);
}

int Test_End(TestStep** step, int result)
{
    if (step == nullptr || *step == nullptr)
        return 0;
    TestStep* s = *step;
    if (result == 0)
        result = s->result;
    if (s->parent != nullptr && s->parent->result >= 0)
        s->parent->result = result;
    if (result < 0)
        writeLine(s->output, s->depth, "FAIL");
    else if (result > 0)
        writeLine(s->output, s->depth, "PASS");
    Vm_Free(&s);
    *step = nullptr;
    return result;
}
