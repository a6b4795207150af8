// Everything the applications use of the user-interface framework.
#pragma once
#include "framework/events.h"
#include "framework/filedialog.h"
#include "framework/graphics.h"
#include "framework/menu.h"
#include "framework/menubar.h"
#include "framework/printer.h"
#include "framework/window.h"
