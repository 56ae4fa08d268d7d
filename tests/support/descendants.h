#pragma once
// For tests whose process is a child subreaper: every process they started, directly or through
// scripts that went on in the background, ends up a child of theirs once its parent has gone.

namespace kolvo::testing {

// Kills (SIGKILL) and reaps every child of this process, again and again until none is left, so
// that grandchildren that fall to it as their parents die go too. Call it at the end of a test:
// nothing the test started outlives it, not even a restart a killed updater left running.
void KillAllDescendants();

}  // namespace kolvo::testing
