// Idle-account cleanup: the "Vevedid" module.  Each pass closes idle
// folders, purges deleted ones and makes accounts without sessions
// inactive.
#pragma once

void Imap_CleanupThread();
void Imap_CleanupPass();
