// Self-test reports: nested steps, four blanks a level, "PASS" or "FAIL"
// after each step.
#pragma once

#include "BufIo.h"

struct TestStep;

int Test_Begin(TestStep* parent, BufIo** output, const char* title, TestStep** step);
void Test_Comment(TestStep* step, const char* text);
int Test_End(TestStep** step, int result);
