// The simulated sensor's flash (its template slots, firmware version and operating mode) kept in a
// file below the state directory, so that separate runs of the front end find the fingers that
// earlier runs enrolled.
#pragma once

#include <string>

#include "simsensor/SimSensor.h"

// Writes `flash` to `file` whole and durably (through a temporary file beside it, flushed to the
// disk before it takes the file's place). False with a reason when it cannot be written.
bool SaveSensorFlash(const simsensor::FlashState& flash, const std::string& file, std::string& error);

// Puts the flash saved in `file` into `sensor`, which is not plugged in yet. A missing file leaves
// the sensor as made (true); a file that cannot be read whole is refused with a reason and changes
// nothing. Slots beyond the sensor's slot count, and a slot named twice, are refused too.
bool LoadSensorFlash(simsensor::SimSensor& sensor, const std::string& file, std::string& error);
