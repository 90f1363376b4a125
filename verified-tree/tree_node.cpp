/*
 * Formats chunk and tree node numbers as text, working from the passed value alone.
 */
#include "verified-tree/tree_node.hpp"

namespace verified_tree {

std::string chunk_num_debug(ChunkNum chunk) {
  return "ChunkNum(" + std::to_string(chunk.value) + ")";
}

std::string tree_node_debug(TreeNode node, bool alternate) {
  if (!alternate)
    return "TreeNode(" + std::to_string(node.value) + ")";
  // An even value has no trailing one bits, so its level is 0; 5 is binary 101, giving level 1.
  if (node.value % 2 == 0)
    return "TreeNode::Leaf(" + std::to_string(node.value) + ")";
  return "TreeNode::Branch(" + std::to_string(node.value) +
         ", level=" + std::to_string(node.level()) + ")";
}

std::string tree_node_display(TreeNode node) {
  return std::to_string(node.value);
}

}  // namespace verified_tree
