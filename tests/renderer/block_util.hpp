// The message block both renderers' block tests take apart: one keep-together group.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pdf_layout/pdf_layout.hpp"

namespace renderer_test {

// The elements inside a block's one keep-together group (a test failure when the block is not
// that shape).
inline std::vector<pdf_layout::ElementPtr> block_elements(const std::vector<pdf_layout::ElementPtr>& block) {
    EXPECT_EQ(block.size(), 1u);
    auto group = std::dynamic_pointer_cast<pdf_layout::KeepTogether>(block.at(0));
    EXPECT_TRUE(group);
    return group ? group->elements() : std::vector<pdf_layout::ElementPtr>{};
}

}  // namespace renderer_test
