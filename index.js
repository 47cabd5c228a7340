'use strict';
// The native module, from the CMake build folder (TIDEWELL_BUILD_DIR, else build/).
const path = require('node:path');

const buildDir = path.resolve(__dirname, process.env.TIDEWELL_BUILD_DIR || 'build');
module.exports = require(path.join(buildDir, 'tidewell.node'));
