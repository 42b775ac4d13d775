#include "kestravon/update/settings.h"

namespace kestravon::update {

UpdateSettings product_update_settings() {
    UpdateSettings settings;
    settings.feed_address = "https://updates.kestravon.app/updates/latest.json";
    // The public half of the release key; its secret half never enters the repository.
    settings.public_key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTg0QTFGM0EwM0ZGMUYwNApSV1FFSC84RE9o"
        "OUttSnJYcTJ0N3cwUStGRHNkdmd1WjVFSk1RaFFURU9jL2dabXIzNmllTUcvWQo=";
    settings.current_version = KESTRAVON_RELEASE_VERSION;
    return settings;
}

}  // namespace kestravon::update
