// The web administration server: the "HTTP Listener" module of the mail
// server.
#pragma once

struct TestStep;

// The listener loop; never returns.
void Http_Control();
// The HTTP part of the self-test, reported as a step inside parent.
// Its result: below 0 when the step failed.
int Http_Test(TestStep* parent);
