// A machine with a render node, for the process that calls it and its children only:
// a private mount namespace whose /dev is a fresh tmpfs holding the usual character
// devices and /dev/dri/renderD128. Needs the right to make namespaces and device nodes
// (root); call it in a child process, before running the program.
#pragma once

namespace testing_support {

enum class RenderNode {
    NoDriver,     // the numbers of the first render node, with no driver behind them: opening fails
    NotDrmDevice  // /dev/null's numbers: it opens, but no DRM driver answers
};

// False when the namespace or the nodes could not be made.
bool withPrivateRenderNode(RenderNode node);

// The exit status a child gives when withPrivateRenderNode() failed, to skip on.
inline constexpr int kCannotMakeRenderNode = 125;

}  // namespace testing_support
