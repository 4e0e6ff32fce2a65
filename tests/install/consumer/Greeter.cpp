// Example.Greeter: traces a greeting with its first argument, once.
#include <vemo/core/Agent.h>
#include <vemo/core/AgentClass.h>
#include <vemo/util/Arguments.h>

namespace example {

class Greeter : public vemo::core::Agent {
 public:
  void setup() override {
    const auto args = vemo::util::asTextList(getArguments());
    trace({getLocalName(), " says hello to ", args.empty() ? "nobody" : args[0]});
  }
};

}  // namespace example

VEMO_AGENT_CLASS("Example.Greeter", example::Greeter)
