// The web administration server: the "HTTP Listener" module of the mail
// server.
#pragma once

void Http_Control();
