#pragma once
// The chief header of the shared library: the foundation every component uses.

#include "base/atomic_file.h"
#include "base/autofd.h"
#include "base/cgi_error.h"
#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/json.h"
#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/settings.h"
#include "base/strprintf.h"
#include "base/task.h"
#include "base/throw.h"
#include "base/timetext.h"
