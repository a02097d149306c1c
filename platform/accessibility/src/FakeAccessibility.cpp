/*
 * Serves accessibility reads from elements held in memory, so callers can run without a desktop.
 * Each read of a fake element is logged before the lookup, which makes misses visible too. Writes
 * are recorded and then refused.
 */
#include "accessibility/FakeAccessibility.h"

namespace accessibility {

FakeAccessibility::FakeAccessibility() : systemWide(std::make_shared<FakeElement>("system")) {}

AXUIElementRef FakeAccessibility::applicationElement(long processIdentifier) {
  // Created on first request and kept, so repeated calls for a process return the same element.
  auto& app = applications[processIdentifier];
  if (!app) app = std::make_shared<FakeElement>("app" + std::to_string(processIdentifier));
  return app;
}

std::optional<AXAttributeValue> FakeAccessibility::copyAttributeValue(
    const AXUIElementRef& element, const std::string& attribute) {
  auto* fake = dynamic_cast<FakeElement*>(element.get());
  if (!fake) return std::nullopt;
  reads.push_back(fake->name + "." + attribute);
  auto it = fake->attributes.find(attribute);
  if (it == fake->attributes.end()) return std::nullopt;
  return it->second;
}

std::optional<AXAttributeValue> FakeAccessibility::copyParameterizedAttributeValue(
    const AXUIElementRef& element, const std::string& attribute,
    const AXAttributeValue& parameter) {
  auto* fake = dynamic_cast<FakeElement*>(element.get());
  if (!fake) return std::nullopt;
  reads.push_back(fake->name + "." + attribute);
  const auto* range = std::get_if<AXTextRange>(&parameter);
  if (attribute != "AXBoundsForRange" || !range) return std::nullopt;
  // Location and length must both match: an entry for location 0, length 5 does not answer a query
  // for length 4.
  for (const auto& [r, value] : fake->boundsForRange) {
    if (r.location == range->location && r.length == range->length) return value;
  }
  return std::nullopt;
}

bool FakeAccessibility::setAttributeValue(const AXUIElementRef& element,
                                          const std::string& attribute, bool value) {
  auto* fake = dynamic_cast<FakeElement*>(element.get());
  if (!fake) return false;
  // Kept apart from the readable attributes, so a later read does not see this value.
  fake->setAttributes[attribute] = value;
  return false;
}

}  // namespace accessibility
