// Idle-account cleanup: the "Vevedid" module.
#pragma once

void Imap_CleanupThread();
