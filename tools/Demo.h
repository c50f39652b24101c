// The main job: each driver edition captures a finger, the four adapter editions attach side by
// side, then every adapter edition enrols, identifies, verifies, lists and deletes fingers with
// its driver edition, and the Tarnwick and Corvanta adapters pass their private codes through to
// their drivers' channels. Its state lives in the "demo" folder of the state directory, made afresh
// each run: a folder there that an earlier demo did not make (and mark) is refused, never removed.
// The exit status: 0 when every step held, 1 when one did not, 2 when the demo could not start.
#pragma once

#include <string>

int RunDemo(const std::string& stateDirectory);
