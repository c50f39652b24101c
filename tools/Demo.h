// The main job: each driver edition captures a finger, the four adapter editions attach side by
// side, then every adapter edition enrols, identifies, verifies, lists and deletes fingers with
// its driver edition, and the Tarnwick and Corvanta adapters pass their private codes through to
// their drivers' channels. Its state lives in the "demo" folder of the state directory, made afresh.
#pragma once

#include <string>

int RunDemo(const std::string& stateDirectory);
