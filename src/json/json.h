#pragma once
// The JSON module: value tree and strict parser (value.h), streaming writer
// (writer.h), typed reading of records (bind.h) and the tri-state Opt (opt.h).
#include "json/bind.h"
#include "json/opt.h"
#include "json/value.h"
#include "json/writer.h"
